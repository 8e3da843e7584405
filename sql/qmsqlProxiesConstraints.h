#pragma once
// What table creation and ALTER TABLE hand the proxies for referential constraints: one FOREIGN KEY
// (its referencing columns, the master table, index and columns, and the ON UPDATE / ON DELETE
// actions), and the compiled form of a CHECK condition that the proxies ask which tables and columns
// it names.

#include "dictionary/qmsdTypes.h"
#include "platform/Variant.h"
#include "sql/qmsqlProxiesField.h"
#include "foundation/qmllList.h"
#include "foundation/qmllMemoryManager.h"
#include "sql/qmsqlDataDefBase.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qm
{

class TTokenList;
class TqmSqlBlock;

// One FOREIGN KEY.
class TqmSqlForeignKeyConstraint : public TqmObject
{
  public:
    TqmSqlForeignKeyConstraint() = default;

    void AddColumn(int32_t C, TqmFieldType FieldType)
    {
        FColumns.push_back(C);
        FColumnTypes.push_back(FieldType);
    }
    void AddForeignColumnName(const std::u16string& S) { FForeignColumns.Add(S); }
    int32_t GetColumn(int32_t Index) const { return FColumns.at(size_t(Index)); }
    TqmFieldType GetColumnType(int32_t Index) const { return FColumnTypes.at(size_t(Index)); }
    int32_t ColumnCount() const { return int32_t(FColumns.size()); }
    TqmFastStringListIC& ForeignColumns() { return FForeignColumns; }

    // Constraint name, may be empty.
    std::u16string Name;
    // The referenced (master) table and the index of it that the key refers to.
    std::u16string TableName;
    std::u16string IndexName;
    TqmSqlReferenceAction UpdateAction = raRestrict;
    TqmSqlReferenceAction DeleteAction = raRestrict;

  private:
    std::vector<int32_t> FColumns;
    std::vector<TqmFieldType> FColumnTypes;
    TqmFastStringListIC FForeignColumns;
};

// A CHECK condition compiled as "SELECT * FROM x WHERE condition;" with the tokens it was parsed from.
struct TqmSqlCompiledCheck
{
    TqmSqlCompiledCheck();
    ~TqmSqlCompiledCheck();
    TqmSqlCompiledCheck(const TqmSqlCompiledCheck&) = delete;
    TqmSqlCompiledCheck& operator=(const TqmSqlCompiledCheck&) = delete;

    std::u16string Text;
    std::unique_ptr<TTokenList> Tokens;
    TqmSqlBlock* Block = nullptr;
};

// Tokenizing and parsing failures raise EqmInternalSQLException with their position.
std::unique_ptr<TqmSqlCompiledCheck> CompileCheckExpression(const std::u16string& aCondition);

// Names that the SQL layer gives the keys and checks it makes.
inline constexpr char16_t qmSqlPrimaryKeyPrefix[] = u"$SQL$PRIMARYKEY$INDEX#";
inline constexpr char16_t qmSqlUniqueKeyPrefix[] = u"$SQL$UNIQUE$INDEX#";
inline constexpr char16_t qmSqlIndexPrefix[] = u"$SQL$INDEX#";
inline constexpr char16_t qmSqlDetailIndexPrefix[] = u"$SQL$FOREIGNKEY$DETAIL$INDEX#";
inline constexpr char16_t qmSqlDefaultCheckPrefix[] = u"$SQL$DEFAULTCHECK";
inline constexpr char16_t qmSqlGeneratedKeyDescription[] = u"SQL generated key";

} // namespace qm

namespace qm
{

class TqmBaseTableDescriptor;
class TqmFieldDescriptor;
class TqmReferenceDescriptor;

// The default of an SQL column definition; aCheckType refuses a literal whose kind does not suit the
// column ("Type mismatch in DEFAULT expression for field ...").
void qmSqlAddDefault(TqmFieldDescriptor* aField, TqmSqlDefaultType aDefaultType, const Variant& aValue,
                     bool aCheckType);
// aValue as aField's constant default; a value that does not convert to the column's type is refused
// as a type mismatch.
void qmSqlSetLiteralDefault(TqmFieldDescriptor* aField, const Variant& aValue);
// Either name is a nested table of the other (the part before its first ":" is the other name).
bool qmSqlIsParentChild(const std::u16string& aFirst, const std::u16string& aSecond);
// A new reference in aHolder (the table aHolderName inside a dictionary) towards aTargetName: the
// table itself, a nested table or the root by a relative path, or another table by its name.
TqmReferenceDescriptor* qmSqlAddReference(TqmBaseTableDescriptor* aHolder, const std::u16string& aHolderName,
                                          const std::u16string& aTargetName);
// The master side's actions: ON UPDATE and ON DELETE, both skipping NULL keys.
void qmSqlAddMasterActions(TqmReferenceDescriptor* aReference, TqmSqlReferenceAction aUpdateAction,
                           TqmSqlReferenceAction aDeleteAction);
// The full name of the table a reference of aHolderName points at.
std::u16string qmSqlReferenceTarget(TqmReferenceDescriptor* aReference, const std::u16string& aHolderName);

} // namespace qm
