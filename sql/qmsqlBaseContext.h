#pragma once
// The execution context: the state of one run of a statement or one call of a stored routine, first
// argument of every evaluation in a node tree. It holds the database proxy, the start time, the local
// variables, the error caught by TRY/CATCH, the chain of execution scopes that drives the statement
// lists of blocks and loops (BREAK, CONTINUE, RETURN), the counts of the statement that ran last, and
// the three stamps that value caches compare: ContextID (unique in the process, renewed only when the
// context restarts as a new one),
// Generation (changes with every scope operation) and RecordsRead.
//
// A context is used by the thread that runs its statement only; the two process-wide counters behind
// ContextID and Generation are its only shared state.

#include "foundation/qmllList.h"
#include "platform/DateTime.h"
#include "platform/Variant.h"
#include "sql/qmsqlBase.h"
#include "sql/qmsqlProxiesVariantList.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm
{

class TqmLocaleDescriptor;
class TqmSqlCondFactor;
class TqmSqlParmDef;
class TqmSqlParmDefInternal;
class TqmSqlPreparedLocals;

enum TqmSqlExecScopeType : uint8_t
{
    estMainBlock,
    estBlock,
    estLoop,
};

// One level of statement-list execution, owned by the runner of the list (a local of its Execute).
// The runner repeats Next and runs the statement at FPC; BREAK, CONTINUE and RETURN move the program
// counters of the scopes they pass to their ends, so each runner on the way finds Next False.
struct TqmSqlExecScope
{
    explicit TqmSqlExecScope(TqmSqlExecScopeType aScopeType) : FScopeType(aScopeType) { Reset(); }

    void Reset()
    {
        FPC = -1;
        FEndPC = -1;
        FBreakCalled = false;
    }
    bool Next() { return ++FPC < FEndPC; }
    bool Done() const { return FPC >= FEndPC; }
    void Break()
    {
        FPC = FEndPC;
        FBreakCalled = true;
    }
    // Ends the current pass of a loop; other scopes raise "Continue is not allowed here".
    void Continue();

    TqmSqlExecScope* esPrev = nullptr;
    int32_t FPC;
    int32_t FEndPC;
    TqmSqlExecScopeType FScopeType;
    bool FBreakCalled;
};
using PqmSqlExecScope = TqmSqlExecScope*;

enum TqmSqlTriggerAction : uint8_t
{
    taNone,
    taInserting,
    taUpdating,
    taDeleting,
};

// Resolves a column that no table in scope provides: its index (negative when unknown) with type,
// size, decimals and locale. Set by the filter and CHECK statements.
using TqmSqlExternalColumnResolver =
    std::function<int32_t(const std::u16string& ColumnName, TqmFieldType& ColType, int32_t& ColSize,
                          int32_t& ColDec, TqmLocaleDescriptor*& ColLocaleDesc)>;
// Reads the value of such a column.
using TqmSqlExternalColumnGetter = std::function<Variant(int32_t Index)>;

class TqmSqlContext : public TqmObject
{
  public:
    TqmSqlContext(TqmSqlDatabaseProxy* aDatabase, TDateTime aStartDateTime,
                  TqmLocaleDescriptor* aDefaultStringLiteralLocale);
    ~TqmSqlContext() override;

    TqmSqlDatabaseProxy* DatabaseProxy() const { return FDataBase; }
    // The time of the statement running: read from the clock when first asked after UpdateTime.
    TDateTime StartDateTime() const
    {
        if (fTimeStale) RefreshTime();
        return FStartDateTime;
    }
    TqmLocaleDescriptor* DefaultStringLiteralLocale() const { return FDefaultStringLiteralLocale; }

    // The locals become the names and definitions of List (the definitions stay their owners') plus
    // the internal Boolean locals "$SQL$NO_HASH_JOIN" and "$SQL$NO_MERGE_JOIN"; each local is set to
    // its default. Look-ups afterwards are by name, ignoring case.
    void DefineLocals(const TStrings& List);
    // The same with names prepared once for many contexts; aPrepared outlives the context's use of it.
    void DefineLocals(const TqmSqlPreparedLocals& aPrepared);
    // The same, the values kept in aKept when nothing else holds that list any longer (else in a new
    // list left in aKept): a statement run again and again does not make its locals' list each time.
    void DefineLocals(const TqmSqlPreparedLocals& aPrepared, TqmIntf<TqmVariantList>& aKept);
    // The local's value and definition; nil for an unknown name.
    Variant* LookUpLocal(const std::u16string& VarName, TqmSqlParmDef*& LocalDef);
    // -1 for an unknown name.
    int32_t LookUpLocalIndex(const std::u16string& VarName) const;
    TqmLocaleDescriptor* LookUpLocalLocaleDesc(const std::u16string& VarName);
    // The serial of the prepared list the locals come from (0 without locals): an index found for a
    // name holds in every context of the same serial.
    uint64_t LocalsSerial() const { return FLocalsSerial; }
    // By index (LookUpLocalIndex): the value (nil while unset), the definition, a store.
    Variant* LocalAt(int32_t aIndex);
    TqmSqlParmDef* LocalDefAt(int32_t aIndex) const;
    void SetValueAt(int32_t aIndex, const Variant& Value, TqmLocaleDescriptor* aLocale);
    // The context again as new for another run with the same locals: a new ContextID, every local at
    // its default with no locale, no scope and no caught error, and every other state as constructed.
    // Must not be called while a scope runs.
    void Restart(TqmSqlDatabaseProxy* aDatabase, TDateTime aStartDateTime,
                 TqmLocaleDescriptor* aDefaultStringLiteralLocale);
    // An unknown name raises "Error in TqmSqlContext.GetValue - local variable %s not found".
    Variant GetValue(const std::u16string& VarName);
    // NULL for an unknown name.
    Variant TryGetValue(const std::u16string& VarName);
    // An unknown name raises "Error in TqmSqlContext.SetValue - local variable %s not found".
    void SetValue(const std::u16string& VarName, const Variant& Value, TqmLocaleDescriptor* aLocale);
    // NULL, then the default its definition gives; the same error as SetValue for an unknown name.
    void SetToDefault(const std::u16string& VarName);

    void IncGeneration();
    // A new statement starts: the next StartDateTime reads the clock (most statements never ask).
    void UpdateTime() { fTimeStale = true; }

    // Scope operations; each but PC, SetEndPC and BreakCalled starts a new Generation. Those that need
    // a scope fail an assertion without one.
    void PushExecScope(TqmSqlExecScope& Scope);
    PqmSqlExecScope PopExecScope(bool aFree);
    bool HasExecScope() const { return FExecScopesTail != nullptr; }
    bool Next();
    bool Done();
    int32_t PC();
    void SetEndPC(int32_t EndPC);
    bool BreakCalled();
    // Breaks every scope up to and including the nearest loop ("BREAK may not appear outside loops").
    void Break();
    // Breaks the scopes inside the nearest loop and ends the loop's current pass ("CONTINUE may not
    // appear outside loops").
    void Continue();
    // Breaks every scope up to and including the nearest main block ("RETURN may not appear outside
    // loops").
    void Return();

    uint32_t ExceptionErrorCode() const { return FExceptionErrorCode; }
    const std::u16string& ExceptionMessage() const { return FExceptionMessage; }
    void SetException(uint32_t aErrorCode, const std::u16string& aMessage)
    {
        FExceptionErrorCode = aErrorCode;
        FExceptionMessage = aMessage;
    }

    const TqmSqlExternalColumnResolver& ExternalColumnResolver() const { return FExternalColumnResolver; }
    void SetExternalColumnResolver(TqmSqlExternalColumnResolver aResolver)
    {
        FExternalColumnResolver = std::move(aResolver);
    }
    const TqmSqlExternalColumnGetter& ExternalColumnGetter() const { return FExternalColumnGetter; }
    void SetExternalColumnGetter(TqmSqlExternalColumnGetter aGetter)
    {
        FExternalColumnGetter = std::move(aGetter);
    }

    TqmSqlTriggerAction TriggerAction = taNone;
    int32_t RowsAffected = 0;
    int32_t RowsRead = 0;
    bool IsSqlFilter = false;
    bool AllowNull = false;
    // State of the record iteration a statement runs (query execution).
    void* fIteratorValues = nullptr;
    void* fIteratorData = nullptr;
    // Factors tested on every row of the table being read before the join sees it (query execution);
    // not owned here.
    std::vector<TqmSqlCondFactor*>* GlobalFilters = nullptr;
    // Status of the last cursor FETCH of a routine.
    int32_t FetchStatus = -1;
    bool ExecDirect = false;
    // Fixed-length string values are padded to their size.
    bool PadValues = true;
    // Changes only when the context restarts, which makes it a new context.
    int32_t ContextID;
    int32_t Generation = 0;
    int64_t RecordsRead = 0;

  private:
    void FreeLocals();
    void SetToDefaultAt(int32_t aIndex);
    // The value a local starts with: its definition's default, else NULL.
    Variant DefaultAt(int32_t aIndex);
    int32_t LocalIndexOrRaise(const std::u16string& VarName, const char16_t* aOperation) const;
    TqmSqlExecScope& Innermost();
    // The nearest scope of the type, walking outward; raises aRefusal when there is none.
    TqmSqlExecScope& JumpTarget(TqmSqlExecScopeType aType, const char16_t* aRefusal);
    // Breaks every scope from the innermost up to and including aLast.
    void BreakScopes(const TqmSqlExecScope& aLast);

    TqmSqlDatabaseProxy* FDataBase;
    TqmIntf<IqmVariantList> FLocalValues;
    // The names of the locals: those of a prepared list shared with other contexts, or of FOwnedLocals.
    const TqmFastStringListIC* FLocals = nullptr;
    uint64_t FLocalsSerial = 0;
    std::unique_ptr<TqmSqlPreparedLocals> FOwnedLocals;
    uint32_t FExceptionErrorCode = 0;
    std::u16string FExceptionMessage;
    TqmSqlExecScope* FExecScopesTail = nullptr;
    TqmSqlExternalColumnResolver FExternalColumnResolver;
    TqmSqlExternalColumnGetter FExternalColumnGetter;
    void RefreshTime() const;

    mutable TDateTime FStartDateTime;
    mutable bool fTimeStale = false;
    TqmLocaleDescriptor* FDefaultStringLiteralLocale;
};

// Pushes a scope of the given type for the life of the runner and pops it whatever the outcome.
class TqmSqlExecScopeRun
{
  public:
    TqmSqlExecScopeRun(TqmSqlContext& aContext, TqmSqlExecScopeType aScopeType)
        : fContext(aContext), fScope(aScopeType)
    {
        fContext.PushExecScope(fScope);
    }
    TqmSqlExecScopeRun(const TqmSqlExecScopeRun&) = delete;
    TqmSqlExecScopeRun& operator=(const TqmSqlExecScopeRun&) = delete;
    ~TqmSqlExecScopeRun();

    TqmSqlExecScope& Scope() { return fScope; }

  private:
    TqmSqlContext& fContext;
    TqmSqlExecScope fScope;
};

} // namespace qm
