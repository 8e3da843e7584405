#pragma once
// The field reference: every identifier that stands for a value in an expression, with or without a
// table and database qualifier and with or without an argument list (a plain name, t.name, db.t.name,
// t.*, UPPER(name), a stored function with arguments). On first use it decides what the name means (a
// function, a column of a table in scope, a local variable or an external column); until then it is
// the names and arguments the parser gave it.
//
// Names follow the token-or-string rule of TqmSqlTokenName. A name written in double quotes is marked
// quoted and is never taken for a function.
//
// Streamed form: the field name and the table qualifier (length-prefixed ANSI strings), int32 argument
// count, each argument as a node record (a TqmSqlSimpleExpression). The first form has no place for
// the database qualifier. Version 2, written for a quoted name, an empty argument list or a database
// qualifier, adds after the arguments two Booleans and a string: an argument list is present (rand(),
// which the first form cannot tell from a column rand), the name was quoted (so that a quoted column
// named like a function stays a column), and the database qualifier (so that db.t.a read back still
// names the table of db, not of the default database).

#include "foundation/qmllMemoryManager.h"
#include "sql/qmsqlBase.h"
#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlBaseTokens.h"
#include "sql/qmsqlLocalSlot.h"
#include "sql/qmsqlProxiesVariantList.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qm
{

class TqmLocaleDescriptor;
class TqmSqlAbstractFunc;
class TqmSqlSimpleExpression;
class TqmSqlTableProxy;

// The names of the qualified references a node holds with one alias (AllColumnReferencesQualified).
using TqmSqlQualRefList = std::vector<std::u16string>;

class TqmSqlFieldRef : public TqmSqlNode
{
    QM_CLASS(TqmSqlFieldRef)

  public:
    explicit TqmSqlFieldRef(TqmSqlNode* AOwner);
    ~TqmSqlFieldRef() override;

    PTokenRecord FieldName() const { return FFieldName.Token(); }
    // A token of a quoted name marks the reference quoted.
    void SetFieldName(PTokenRecord aToken);
    std::u16string FieldNameStr() const { return FFieldName.Get(); }
    // Also marks the reference quoted when the trimmed value starts with a double quote.
    void SetFieldNameStr(const std::u16string& aValue);
    PTokenRecord TableName() const { return FTableName.Token(); }
    void SetTableName(PTokenRecord aToken) { FTableName.SetToken(aToken); }
    std::u16string TableNameStr() const { return FTableName.Get(); }
    void SetTableNameStr(const std::u16string& aValue) { FTableName.Set(aValue); }
    PTokenRecord DatabaseName() const { return FDatabaseName.Token(); }
    void SetDatabaseName(PTokenRecord aToken) { FDatabaseName.SetToken(aToken); }
    std::u16string DatabaseNameStr() const { return FDatabaseName.Get(); }
    void SetDatabaseNameStr(const std::u16string& aValue) { FDatabaseName.Set(aValue); }
    bool Quoted() const { return fQuoted; }
    bool WasWildcard() const { return FWasWildcard; }
    bool AddedByWildcard() const { return FAddedByWildcard; }
    void SetAddedByWildcard(bool aValue) { FAddedByWildcard = aValue; }

    // Appends an argument (the list is made on first use).
    TqmSqlSimpleExpression* AddArg(TqmSqlSimpleExpression* Arg);
    // Makes an empty argument list: the name was written with parentheses.
    void OpenArgs();
    bool HasArgs() const { return FArgs != nullptr; }
    int32_t ArgCount() const { return FArgs ? FArgs->Count() : 0; }
    TqmSqlSimpleExpression* GetArg(int32_t Index) const;
    // A reference without field name: t.* or, without qualifier, the * of a select list.
    bool IsWildcard() const { return FieldNameStr().empty(); }

    // The qualifier, "." and the name when Qualified and a qualifier exists (the qualifier and ".*" for
    // a wildcard), else the name; with Quoted, a part that needs quotes or is a reserved word is put in
    // double quotes.
    std::u16string GetTitle(bool Qualified, bool Quoted);
    // " at line %d, pos %d" of the name token.
    std::u16string LocationStr() const { return FFieldName.Location(); }
    std::u16string FieldNameLoc() const { return FFieldName.Location(); }

    // Decides what the name means, once: a function (only an unqualified, unquoted name), a column of
    // a table in scope, a local variable, or an external column of the context. A column hides a
    // function of its name and a local variable; a function hides a local variable; a name written
    // with an argument list is a call whenever a function of that name exists. Without RaiseErrors a
    // failure leaves the reference unresolved and raises nothing.
    void ResolveReference(TqmSqlContext* Context, bool RaiseErrors);
    TqmFieldType GetType(TqmSqlContext* Context) override;
    int32_t GetSize(TqmSqlContext* Context) override;
    int32_t GetDecimals(TqmSqlContext* Context) override;
    // The bound column, bound on demand (again after its table was closed); nil for locals, external
    // columns and function calls. A column written with arguments is refused ("Arguments not allowed
    // for field reference: %s") or, without RaiseExceptions, not bound.
    TqmSqlFieldProxy* GetField(TqmSqlContext* Context, bool RaiseExceptions);
    void SetField(TqmSqlFieldProxy* Value);
    // The value from what the name resolved to.
    Variant GetValue(TqmSqlContext* Context);
    bool IsNull(TqmSqlContext* Context);
    // For text and memo types the locale of the local, external column, function result or column.
    TqmLocaleDescriptor* GetLocaleDesc(TqmSqlContext* Context);
    // The reference may be assigned to a value of ExpectedType, else the type mismatch.
    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType);
    // The function the reference resolved to, nil for anything else.
    TqmSqlAbstractFunc* FunctionRef() const;
    // Unquoted, unqualified and known as a function.
    bool IsUnqualifiedFunction();
    // Written with an argument list, resolved to a function, or (not resolved yet) named like one.
    bool IsFunctionCall();
    bool IsLocalVariable(TqmSqlContext* Context, std::u16string& LocalNameStr);
    // A resolved plain column, or a function call with a column reference among its arguments.
    bool IsColumnRef();
    // A resolved function call whose arguments (at least one) are all aggregates.
    bool IsAggregate(bool Strict);
    // An aggregate node lies above the reference.
    bool IsOwnedByAggregate();
    // Locals yes, external columns no, columns within a row, calls when the function and all
    // arguments are; a name that does not resolve is not.
    bool IsDeterministic(TqmSqlContext* Context, bool aWithinRow);
    bool DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table);
    // The bound column belongs to Table (SameCase True); with UpperLowerAccepted also a case-changing
    // function on such a column (SameCase False).
    bool IsFieldFrom(TqmSqlContext* Context, TqmSqlTableProxy* Table, TqmSqlFieldProxy*& FieldReferenced,
                     bool& SameCase, bool UpperLowerAccepted, bool RaiseExceptions);
    // UPPER with exactly one argument, which is returned; an empty argument list raises "UPPER
    // expression is empty: %s".
    bool IsUpperExpr(TqmSqlSimpleExpression*& Argument);
    bool IsOuterReference(TqmSqlContext* Context);
    bool RefersTo(const std::u16string& aTableName);
    bool RefersTo(const std::u16string& aTableName, const std::u16string& aColumnName);
    bool RefersToContextVar(TqmSqlContext* Context);
    bool AllColumnReferencesQualified(const std::u16string& AliasName, TqmSqlQualRefList& QualRefList);
    // Drops what the reference was bound to, so that the next use resolves it again.
    void Unbind();

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    int32_t GetVersion() const override
    {
        return (FArgs && FArgs->Empty()) || fQuoted || !FDatabaseName.Get().empty() ? 2 : 1;
    }
    int32_t HighestVersion() const override { return 2; }
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    // The binding, filled when the reference is resolved.
    bool TypeKnown = false;
    TqmFieldType FType = qmtBoolean;
    int32_t FSize = 0;
    int32_t FDecimals = 0;
    TqmSqlFieldProxy* FField = nullptr;
    TqmIntf<IqmLifetimeMonitorRef> FFieldLifetimeMonitor;
    // A built-in function is shared; a stored function loaded for the reference is its child.
    TqmSqlNode* FFunction = nullptr;
    int32_t fFunctionType = 0;
    int32_t ExternalIndex = -1;
    TqmLocaleDescriptor* FLocaleDesc = nullptr;
    bool IsLocalVar = false;
    TqmSqlLocalSlot fLocalSlot;
    bool FIsOuterReference = false;
    TqmIntf<IqmTypedVariantList> fFuncArgs;

  private:
    // The function of the name through the statement's database (stored and built-in functions), else
    // the built-ins, with the kind its resolver reports; nil when none. A loaded stored routine is a
    // child of the reference.
    TqmSqlRootNode* LookupRoutine(TqmSqlContext* Context, int32_t& aKind);
    // Takes a found routine as the meaning: refuses a procedure, checks the call, sets the result type.
    void TakeFunction(TqmSqlContext* Context, TqmSqlRootNode* aRoutine);
    void DropFunction();
    // Binds the column through the context parents.
    TqmSqlFieldProxy* BindField(TqmSqlContext* Context, bool RaiseExceptions);
    Variant FunctionValue(TqmSqlContext* Context);

    TqmSqlTokenName FFieldName;
    TqmSqlTokenName FTableName;
    TqmSqlTokenName FDatabaseName;
    std::unique_ptr<TqmSqlChildList<TqmSqlSimpleExpression>> FArgs;
    bool FWasWildcard = false;
    bool FAddedByWildcard = false;
    bool fQuoted = false;
};

// True when a name needs double quotes to be read back as one name: its first character is not a
// letter, @ or _, or a later one is not a letter, digit, @ or _. An empty name needs none.
bool SqlNameNeedsQuotes(std::u16string_view aName);

} // namespace qm
