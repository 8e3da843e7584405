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
#include "sql/qmsqlProxiesVariantList.h"

#include <cstdint>
#include <memory>
#include <string>

namespace qm
{

class TqmLocaleDescriptor;
class TqmSqlSimpleExpression;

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
    // Not resolved yet: unknown, so not deterministic.
    bool IsDeterministic(TqmSqlContext* Context, bool aWithinRow);
    bool IsAggregate(bool Strict);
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
    TqmSqlNode* FFunction = nullptr;
    int32_t fFunctionType = 0;
    int32_t ExternalIndex = -1;
    TqmLocaleDescriptor* FLocaleDesc = nullptr;
    bool IsLocalVar = false;
    bool FIsOuterReference = false;
    TqmIntf<IqmTypedVariantList> fFuncArgs;

  private:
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
