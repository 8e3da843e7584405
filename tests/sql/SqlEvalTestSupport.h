#pragma once
// Expressions evaluated without tables, as the filter and CHECK paths evaluate theirs. The text is
// parsed as the select item of "SELECT <text> FROM t"; a copy of the item, simplified to its fixed
// point, is bound under a scope node in a context whose external column resolver and getter offer a
// fixed set of columns, typed and evaluated. The scope can also offer table columns (stand-in field proxies
// of a stand-in table that can be closed), so that column binding is seen as query execution will drive it.
//
// An outcome reads "<value> <variant kind> <declared type>" ("3 Int64 qmtInt64"), or "error: " with the
// exception's class and message.

#include "SqlNodeTestSupport.h"
#include "SqlParseTestSupport.h"

#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlProxiesField.h"

#include <memory>
#include <string>
#include <vector>

namespace qm::sqltest
{

struct TEvalColumn
{
    std::u16string Name;
    TqmFieldType Type = qmtInt32;
    Variant Value;
    int32_t Size = 0;
    int32_t Decimals = 0;
    TqmLocaleDescriptor* Locale = nullptr;
};

class FakeTable;

// A field of a stand-in table: its value is set by the test; its bytes are the value's stored form for
// the fixed-size types and the string types.
class FakeField : public TqmSqlFieldProxy
{
  public:
    FakeField(FakeTable* aTable, TEvalColumn aColumn) : Column(std::move(aColumn)), fTable(aTable) {}

    std::u16string Name() override { return Column.Name; }
    TqmFieldType GetType() override { return Column.Type; }
    int32_t GetSize() override { return Column.Size; }
    int32_t GetDecimals() override { return Column.Decimals; }
    TqmSqlTableProxy* OwnerTable() override;
    TqmIntf<IqmLifetimeMonitorRef> TableLifetimeMonitor() override;
    bool IsNull() override { return Column.Value.IsNull(); }
    Variant GetValue(TqmSqlContext*) override
    {
        ++Reads;
        return Column.Value;
    }
    const uint8_t* GetFieldBuffer() override;
    uint32_t GetLocale() override { return Lcid; }
    TqmLocaleDescriptor* GetLocaleDesc() override { return Column.Locale; }

    TEvalColumn Column;
    uint32_t Lcid = 0;
    int32_t Reads = 0;

  private:
    FakeTable* fTable;
    std::vector<uint8_t> fBuffer;
};

class FakeTable : public TqmLifetimeTrackedObject
{
  public:
    explicit FakeTable(std::u16string aName) : Name(std::move(aName)) {}
    ~FakeTable() override;

    FakeField* Add(TEvalColumn aColumn);
    FakeField* Find(const std::u16string& aName);
    // The identity the field references compare; never dereferenced.
    TqmSqlTableProxy* AsProxy() { return reinterpret_cast<TqmSqlTableProxy*>(this); }

    std::u16string Name;
    std::vector<FakeField*> Fields;
};

// A statement node under which an expression copy is bound: it binds column names to the fields of its
// tables (qualified by the table name or not) and counts the requests.
class TestScope : public QuietNode<QuietStatement<TqmSqlRootNode>>
{
    QM_CLASS(TestScope)

  public:
    using QuietNode::QuietNode;
    ~TestScope() override { FreeNode(Expression); }

    std::u16string ToString() override { return u" SCOPE"; }
    TqmSqlFieldProxy* BindColumn(TqmSqlContext* Context, bool aInAggregate,
                                 const std::u16string& DatabaseName, const std::u16string& TableName,
                                 const std::u16string& ColumnName, const std::u16string& SourceLoc,
                                 TqmSqlNode* BindingNode, TqmSqlBindingStyle BindingStyle,
                                 bool& aIsOuterReference, bool MustSucceed) override;

    std::vector<FakeTable*> Tables; // not owned
    TqmSqlSimpleExpression* Expression = nullptr;
    int32_t BindRequests = 0;
};

// One parsed expression with its copy under a scope, simplified to its fixed point.
class TEvalExpression
{
  public:
    TEvalExpression(std::u16string_view aText, class TEvalHarness& aHarness);
    ~TEvalExpression();

    // The parse or build error, empty when the expression was built.
    const std::u16string& Error() const { return fScript.Error; }
    TqmSqlSimpleExpression* Expression() const { return fScope ? fScope->Expression : nullptr; }
    TqmSqlBlock* Block() const { return fScript.Block; }
    TestScope* Scope() const { return fScope; }
    // The expression as the select list holds it (not under the scope).
    TqmSqlSimpleExpression* SelectItem() const { return fItem; }

  private:
    TParsedScript fScript;
    TqmSqlSimpleExpression* fItem = nullptr;
    TestScope* fScope = nullptr;
};

class TEvalHarness
{
  public:
    TEvalHarness();
    ~TEvalHarness();

    // Simplified, typed and evaluated: "<value> <kind> <type>" or "error: <class>: <message>".
    std::string Outcome(std::u16string_view aExpression);
    // The same for a parsed expression.
    std::string Outcome(TEvalExpression& aExpression);

    TqmSqlContext& Context() { return *fContext; }
    // A new context over aProxy (nil: a context without database, as a filter outside any session).
    void ResetContext(TqmSqlDatabaseProxy* aProxy);
    // The locale of string literals: the default locale, marked as the string-literal default.
    TqmLocaleDescriptor* LiteralLocale() const { return fLiteralLocale; }
    // Columns offered by the external resolver (the record a filter or CHECK sees).
    std::vector<TEvalColumn> External;
    // Tables offered by the scope.
    std::vector<FakeTable*> Tables;
    FakeProxy Proxy;
    FakeStatementObject Statement;
    TDateTime Start;
    int32_t ExternalReads = 0;

  private:
    TqmLocaleDescriptor* fLiteralLocale;
    std::unique_ptr<TqmSqlContext> fContext;
};

// The expression and function units started, and a harness whose external record holds a column of
// each kind with edge values: i 42, zero 0, big and small (the Int64 limits), d 2.5, nan, inf, cur 12.3456,
// curmin (the lowest Currency), s 'abc', w and jw (Japanese text, jw without locale), e '', b (bytes
// 01 FF), old (1850-03-01), t (12:34:56.789), nul (NULL).
class SqlEvalTest : public SqlNodeTest
{
  protected:
    void SetUp() override;
    void TearDown() override;

    struct TCase
    {
        const char16_t* Expression;
        const char* Outcome;
    };
    void ExpectOutcomes(std::initializer_list<TCase> aCases);

    std::unique_ptr<TEvalHarness> Harness;
};

// A value as the outcome tables show it: NULL, Unassigned, numbers (doubles with 17 significant
// digits), quoted text, dates as yyyy-mm-dd hh:nn:ss.zzz, bytes as [hex].
std::string ValueText(const Variant& aValue);
// "<class>: <message>" of an exception.
std::string ErrorText(const std::exception& aError);
// The type constant's name, "qmtInt64".
std::string TypeName(TqmFieldType aType);

} // namespace qm::sqltest
