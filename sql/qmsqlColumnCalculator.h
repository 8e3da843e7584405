#pragma once
// The column calculator: the value of one expression over a record image of a base table, as a live
// result needs for its computed columns. The expression is compiled once as the WHERE of
// "SELECT * FROM x WHERE <expression>;"; its column names resolve against the table's fields
// descriptor (external columns of the calculator's own context), not against any SQL table.
//
// A NULL field reaches the expression as Null, so that a computed column of a live result has the
// value the same expression has in a materialised one. BLOB fields are read through the cursor given
// at creation; without a cursor they cannot be named.
//
// GetValue keeps the record being evaluated: one calculator serves one evaluation at a time.

#include "foundation/qmllMemoryManager.h"
#include "platform/Variant.h"

#include <cstdint>
#include <memory>
#include <string>

namespace qm
{

class TTokenList;
class TqmAbstractCursor;
class TqmFieldDescriptor;
class TqmFieldsDescriptor;
class TqmLocaleDescriptor;
class TqmSqlAbstractCursor;
class TqmSqlBlock;
class TqmSqlContext;
class TqmSqlDatabaseProxy;
enum TqmFieldType : uint8_t;

class TqmSqlColumnCalculator : public TqmObject
{
  public:
    // Compiles aSqlText; a text that does not tokenize raises "Invalid token: error at line %d pos %d",
    // one that does not parse "Syntax error at line %d pos %d: %s expected", both with positions in the
    // composed text (the expression starts at line 1 pos 23). aCursor may be nil.
    TqmSqlColumnCalculator(TqmFieldsDescriptor* aFieldsDescriptor, TqmAbstractCursor* aCursor,
                           const std::u16string& aSqlText);
    ~TqmSqlColumnCalculator() override;
    TqmSqlColumnCalculator(const TqmSqlColumnCalculator&) = delete;
    TqmSqlColumnCalculator& operator=(const TqmSqlColumnCalculator&) = delete;

    // The expression's value for the record image aRowBuffer.
    Variant GetValue(const void* aRowBuffer);

    // The context's external column resolver: the field number, negative for an unknown name and -1
    // for a BLOB field without cursor.
    int32_t ResolveColumn(const std::u16string& ColumnName, TqmFieldType& ColType, int32_t& ColSize,
                          int32_t& ColDec, TqmLocaleDescriptor*& ColLocaleDesc);
    // The context's external column getter: Null without record or for a NULL field.
    Variant GetColumnValue(int32_t Index);

    bool HasCursor() const { return sfsAbstractCursor != nullptr; }
    const std::u16string& Query() const { return sfsWideQuery; }

  private:
    // A BLOB's value: Unassigned when empty or unreadable; a failing length query or read raises
    // EqmSqlCheckStatementException with its code.
    Variant ReadBlobValue(TqmFieldDescriptor* aField, int64_t aBlobNumber);

    TqmFieldsDescriptor* bsfsFieldsDescriptor;
    const void* bsfsRecord = nullptr;
    TqmAbstractCursor* sfsAbstractCursor;
    TqmSqlAbstractCursor* sfsServerCursor = nullptr;
    TqmSqlBlock* sfsRootNode = nullptr;
    std::unique_ptr<TTokenList> sfsTokens;
    std::unique_ptr<TqmSqlContext> sfsLocalContext;
    TqmSqlDatabaseProxy* sfsDatabaseProxy = nullptr;
    std::u16string sfsWideQuery;
};

} // namespace qm
