#pragma once
// The SQL engine's side of the two dictionary hooks that evaluate SQL conditions over one record: the
// record filter of a server cursor (TqmSqlFilterStatement, for SQL filter descriptors) and the CHECK
// constraint of a table's dictionary (TqmSqlCheckStatement). Each wraps its condition as
// "SELECT * FROM x WHERE <condition>;", compiles it once as a query is prepared (without
// simplification) and evaluates the WHERE for every record it is given; the record's fields reach the
// condition as external columns of the context. A filter lets a record through only when the condition
// is True; a CHECK refuses it only when the condition is False, so an unknown (NULL) result passes.
//
// Each statement holds its own compiled tree, token list, context and database proxy and keeps the
// record being tested: one statement is evaluated by one thread at a time.
//
// qmStartSqlEngineConditions installs both classes in the dictionary's class variables when they are
// still empty; the last qmStopSqlEngineConditions takes out what it installed. The SQL engine component
// starts the unit while it exists.

#include "dictionary/qmsdFilterEngine.h"
#include "dictionary/qmsdValidationEngines.h"
#include "sql/qmsqlBase.h"
#include "sql/qmsqlProxiesDatabase.h"

#include <memory>
#include <string>

namespace qm
{

class TTokenList;
class TqmSqlAbstractCursor;
class TqmSqlBlock;
class TqmSqlCondExp;
class TqmSqlContext;

QM_DECLARE_EXCEPTION(EqmBaseSqlCheckStatementException, EqmBaseException)
QM_DECLARE_EXCEPTION(EqmSqlCheckStatementException, EqmBaseSqlCheckStatementException)

// A condition compiled as the WHERE of a stand-alone filter script, with the proxy and context it is
// evaluated in.
class TqmSqlConditionScript
{
  public:
    TqmSqlConditionScript() = default;
    TqmSqlConditionScript(const TqmSqlConditionScript&) = delete;
    TqmSqlConditionScript& operator=(const TqmSqlConditionScript&) = delete;
    ~TqmSqlConditionScript();

    // Tokenizes, parses and compiles the wrapped text ("Invalid token" and "Syntax error" texts as for
    // a query), then gives the block a proxy over aCursor's database when that serves SQL (nil cursor:
    // none) and makes the context over it. The proxy takes the locale of the SQL engine the cursor's
    // server links to, and its catalogue mode with aUseEngineMode, else aMode.
    void Compile(const std::u16string& aSqlText, TqmAbstractCursor* aCursor, TqmSqlPSMDictionaryMode aMode,
                 bool aUseEngineMode);
    // The WHERE of the script's single query, or the refusal of a script that is not one: "Set
    // operations are not supported in this context", "Only simple SELECTs are supported in SQL filters",
    // "Only SELECT is allowed in SQL filter expressions", "No WHERE clause in SQL expression".
    TqmSqlCondExp& Where();
    // The script is one simple SELECT whose WHERE the server's filter engine can take.
    bool IsValidFilterStatement();
    // The WHERE for the current record; each call counts as a new row for cached values.
    TqmSqlTriStateBool Evaluate();

    TqmSqlBlock* RootNode() const { return fRootNode; }
    TqmSqlContext& Context() const { return *fContext; }

  private:
    std::unique_ptr<TTokenList> fTokens;
    TqmSqlBlock* fRootNode = nullptr;
    std::u16string fWideQuery;
    TqmSqlDatabaseProxy* fProxy = nullptr;
    std::unique_ptr<TqmSqlContext> fContext;
};

class TqmSqlFilterStatement : public TqmBaseSqlFilterStatement
{
    QM_CLASS(TqmSqlFilterStatement)

  public:
    // Compiles the condition; a text that is no stand-alone filter raises "The statement \"%s\" cannot
    // be used as a stand-alone SQL filter statement".
    TqmSqlFilterStatement(IqmFieldsSource* aFieldsSource, const std::u16string& aSqlText);

  protected:
    bool Evaluate() override;

  private:
    TqmAbstractCursor* sfsAbstractCursor = nullptr;
    TqmSqlConditionScript sfsScript;
};

class TqmSqlCheckStatement : public TqmBaseSqlCheckStatement
{
    QM_CLASS(TqmSqlCheckStatement)

  public:
    TqmSqlCheckStatement(TqmFieldsDescriptor* aFieldsDescriptor, TqmFieldDescriptor* aFieldDescriptor,
                         TqmAbstractCursor* aCursor, const std::u16string& aSqlText);

  protected:
    // BLOB values are read through the cursor.
    bool CanReadBlobs() override { return bscsCursor != nullptr; }
    // An empty BLOB is NULL; a failing read raises EqmSqlCheckStatementException with its code.
    void GetBlobValue(TqmFieldDescriptor* aFieldDescriptor, bool aOld, Variant& aValue,
                      int64_t aBlobNumber) override;
    // Not False: an unknown result passes.
    bool Evaluate() override;

  private:
    TqmSqlAbstractCursor* scsServerCursor = nullptr;
    TqmSqlConditionScript scsScript;
};

void qmStartSqlEngineConditions();
void qmStopSqlEngineConditions();

} // namespace qm
