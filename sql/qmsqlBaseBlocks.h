#pragma once
// Statement blocks. TqmSqlStatementBlock is the ordered statement list that serves as the body of
// BEGIN ... END compound statements and of stored routines, with the ATOMIC option; it runs its
// statements through an execution scope. TqmSqlBlock is the top of a prepared script: the statement
// list plus what belongs to the script as a whole (parameter values, log, the #L, #V, #T, #F and #OPT
// switches, start time) and the rules by which a script runs (transaction and DDL rules, automatic
// commit on DDL, no-processing mode, logging, the simplification loop).
//
// Streamed form of both: int32 statement count, each statement as a node record, Boolean atomic.

#include "foundation/qmllList.h"
#include "platform/DateTime.h"
#include "sql/qmsqlBase.h"
#include "sql/qmsqlProxiesVariantList.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qm
{

class TqmSqlContext;

// The calling thread's no-processing depth. While it is above 0 every data-changing or schema
// statement refuses to run, so that a script can be prepared, bound and walked without touching data.
int32_t& qmSqlNoProcessingDepth();

class TqmSqlStatementBlock : public TqmSqlRootNode
{
    QM_CLASS(TqmSqlStatementBlock)

  public:
    using TqmSqlRootNode::TqmSqlRootNode;
    ~TqmSqlStatementBlock() override;

    bool Atomic() const { return FAtomic; }
    void SetAtomic(bool aValue) { FAtomic = aValue; }
    const std::vector<TqmSqlRootNode*>& StatementList() const { return FStatementList; }
    virtual bool IsPsmBlock() { return false; }
    // Set during binding when a view was expanded into the tree; asks for another simplification.
    bool AnyViewsBound = false;

    // Appends a statement (owned); nil is ignored.
    void AddStatement(TqmSqlRootNode* Statement);
    // Frees every statement.
    void Clear();
    // Also passes the proxy to every statement.
    void SetDatabase(TqmSqlDatabaseProxy* aDatabase) override;

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // Each statement's text followed by "; ".
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;
    void Bind(bool Prebinding, TqmSqlContext* Context) override;
    // Runs the statements in an execution scope: the main block of a run (estMainBlock) when the
    // context has no scope yet, else a nested block (estBlock). An ATOMIC block runs them in a
    // transaction of its own; a nested block may not leave an explicit transaction open.
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    // True at the first statement that changed; the rest are not asked.
    bool Simplify(TqmSqlContext* Context) override;
    void Unbind() override;

  protected:
    // The proxy statements run against: the block's own, else the context's.
    TqmSqlDatabaseProxy* TransactionProxy(TqmSqlContext* Context);

    std::vector<TqmSqlRootNode*> FStatementList;

  private:
    bool FAtomic = false;
};

// An #OPT switch: group (the option's owner), option name and value, tokens of the script (the value
// may be nil).
class TqmSqlCustomSwitch : public TqmObject
{
  public:
    TqmSqlCustomSwitch(PTokenRecord aGroup, PTokenRecord aItem, PTokenRecord aValue)
        : FSwitchName(aItem), FSwitchGroup(aGroup), FSwitchValue(aValue)
    {
    }

    PTokenRecord FSwitchName;
    PTokenRecord FSwitchGroup;
    PTokenRecord FSwitchValue;
};

// The script log: every line is prefixed with "[" + the milliseconds since the previous line (0 for
// the first), zero-padded to at least 6 digits, + "] ".
class TqmSqlLogList : public TqmFastStringListIC
{
  public:
    int Add(const std::u16string& S) override;

    // Tick count of the last added line, 0 before the first.
    uint32_t LastLog = 0;

  private:
    bool fAnyLine = false;
};

class TqmSqlBlock : public TqmSqlStatementBlock
{
    QM_CLASS(TqmSqlBlock)

  public:
    // A block is always the top of its tree: AParent is ignored.
    explicit TqmSqlBlock(TqmSqlNode* AParent);
    ~TqmSqlBlock() override;

    TqmSqlRootNode* LastStatement() const { return FStatementList.empty() ? nullptr : FStatementList.back(); }
    IqmSqlScriptStatement* OwnerStatement() const { return FOwnerStatement; }
    void SetOwnerStatement(IqmSqlScriptStatement* aStatement) { FOwnerStatement = aStatement; }

    // Each statement's text followed by ";".
    std::u16string ToString() override;

    // Binds the whole tree to aDatabase in a temporary context; simplifies again while a view was
    // expanded.
    void BindDatabase(TqmSqlDatabaseProxy* aDatabase, TqmLocaleDescriptor* DefaultStringLiteralLocale);
    // Runs the script's statements in order, under its switches and transaction rules.
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;
    // Simplifies each statement that allows it until it reaches a fixed point; True when any changed.
    bool Simplify(TqmSqlContext* Context) override;

    // Parameters: ParmCount markers, values created on the first SetParameter. An index outside the
    // parameter count is refused (9986).
    void SetParameter(int32_t Index, const Variant& Value, TqmParamType aParamType,
                      TqmLocaleDescriptor* aLocale, TqmFieldType aFieldType);
    Variant GetParameter(int32_t Index, TqmParamType aParamType);
    IqmTypedVariantList* ParmList() const { return FParmList.get(); }

    // The #F switch of that name (ignoring case) when the script gave one, else DefaultValue.
    bool FeatureEnabled(const std::u16string& FeatureName, bool DefaultValue);
    // The parser's #F switches.
    void SetFeatureSwitch(const std::u16string& aName, bool aOn);
    const TStringList& FeatureSwitches() const { return FFeatureSwitches; }
    // The parser's #OPT switches, applied at the start of every execution.
    void AddSwitch(PTokenRecord aGroup, PTokenRecord aItem, PTokenRecord aValue);
    // #T: the token holding the script's timeout in milliseconds.
    PTokenRecord TimeoutStr() const { return FTimeoutStr; }
    void SetTimeoutStr(PTokenRecord aToken) { FTimeoutStr = aToken; }

    // #L: on creates the log with the engine-version line; off frees it.
    void SetLogging(bool aValue);
    // #V: on also turns logging on; off leaves logging as it is.
    void SetVerboseLogging(bool aValue);
    TqmSqlLogList* LogList() const { return FLogList.get(); }
    void LogNormal(const std::u16string& S) override;
    void LogVerbose(const std::u16string& S) override;
    bool GetLogging() override { return FLogging; }
    bool GetVerboseLogging() override { return FVerboseLogging; }
    void Indent() override { ++FIndentation; }
    void Outdent() override;

    // Only for a script of exactly one statement ("Stand-alone SQL statement expected").
    TqmSqlTriStateBool EvaluateWhere(TqmSqlContext* Context) override;
    Variant EvaluateFirst(TqmSqlContext* Context) override;
    bool WhereIsValidFilterStatement() override;
    void BindWhere(TqmSqlContext* aContext) override;

    TDateTime StartDate() const { return FStartDate; }
    TDateTime StartDateTime() const { return FStartDateTime; }
    TDateTime StartTime() const { return FStartTime; }

    int32_t ParmCount = 0;

  private:
    void CheckParameterIndex(int32_t Index);
    TqmSqlRootNode& StandAloneStatement();
    void ApplySwitches();
    // The effective value of a statement option; False when it cannot be read.
    bool StatementOption(const std::u16string& aName, std::u16string& aValue);
    // The DDL rule checked before anything runs.
    void CheckDdlInTransaction(int32_t aDepth);
    int32_t InitialTransactionDepth(TqmSqlDatabaseProxy* aProxy);

    TqmIntf<IqmTypedVariantList> FParmList;
    int32_t FIndentation = 0;
    bool FLogging = false;
    bool FVerboseLogging = false;
    TStringList FFeatureSwitches{dupIgnore, true, false};
    std::unique_ptr<TqmSqlLogList> FLogList;
    TDateTime FStartDate = 0;
    TDateTime FStartDateTime = 0;
    TDateTime FStartTime = 0;
    PTokenRecord FTimeoutStr = nullptr;
    std::vector<std::unique_ptr<TqmSqlCustomSwitch>> Switches;
    IqmSqlScriptStatement* FOwnerStatement = nullptr;
};

} // namespace qm
