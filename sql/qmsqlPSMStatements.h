#pragma once
// The statements that run other routines and texts: CALL and the bare routine call
// (TqmSqlExecStatement), EXECUTE IMMEDIATE and LOGMESSAGE, as the parser and the stream reader build
// them, and how EXECUTE IMMEDIATE and LOG run: EXECUTE IMMEDIATE parses its text at run time and runs
// it in a context of its own, where the caller's locals are not seen; LOG writes its values into the
// script log when the script logs.
//
// Streamed forms: CALL LString database name, routine name, int32 argument count and the argument
// expressions, Boolean function call; EXECUTE IMMEDIATE node expression; LOG int32 value count and the
// value expressions.

#include "sql/qmsqlProxiesVariantList.h"
#include "sql/qmsqlBase.h"
#include "sql/qmsqlBaseTokens.h"
#include "sql/qmsqlTableExp.h"

#include <string>
#include <vector>

namespace qm
{

class TqmSqlAbstractFunc;
class TqmSqlCREATEPROC;
class TqmSqlParmDef;
class TqmSqlSimpleExpression;
class TqmSqlTableProxy;

// CALL [database.]name(arguments), or the same as a function call (a bare routine call, TABLE(...)).
class TqmSqlExecStatement : public TqmSqlRootNode
{
    QM_CLASS(TqmSqlExecStatement)

  public:
    using TqmSqlRootNode::TqmSqlRootNode;
    ~TqmSqlExecStatement() override;

    void AddParm(TqmSqlSimpleExpression* ValueExp) { FParmList.Add(ValueExp); }
    int32_t ExecParmCount() const { return FParmList.Count(); }

    // A call is not copied or compared.
    void Assign(TqmSqlNode&) override { RaiseNotImplemented(u""); }
    TqmSqlNode* Clone(TqmSqlNode*) override { RaiseNotImplemented(u""); }
    bool Equals(TqmSqlNode*) override { RaiseNotImplemented(u""); }
    // "CALL " + [database "."] + name + "(" + the arguments + ")", also for the function-call form.
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;
    void Bind(bool, TqmSqlContext*) override {}
    // CALL runs the procedure and writes OUT and INOUT values back; the function-call form runs a
    // stored function whose body gives a cursor.
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;
    // An argument refers to the table, or the routine has its name (so that a DROP finds the call).
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    bool Simplify(TqmSqlContext*) override { return false; }
    // Also frees the loaded routine, so that the next run loads it again.
    void Unbind() override;

    // The procedure of the name, loaded on first use and kept until Unbind.
    TqmSqlCREATEPROC* TargetProc(TqmSqlContext* Context);
    // The function of the name, looked up on first use and kept until Unbind.
    TqmSqlAbstractFunc* GetTargetFunc(TqmSqlContext* Context);
    // The rows of the call as a table primary: run once, kept until Unbind.
    TqmSqlTableProxy* GetResultTable(TqmSqlContext* Context);

    TqmSqlTokenName FProcName;
    TqmSqlTokenName FDatabaseName;
    bool FFunctionCall = false;
    TqmSqlExecParmList FParmList;

  private:
    TqmSqlDatabaseProxy* CallDatabase(TqmSqlContext* Context);
    void FreeTargets();
    // The argument values for the parameters (checked against their types), in a new list.
    TqmIntf<IqmVariantList> Arguments(TqmSqlContext* Context, const std::vector<TqmSqlParmDef*>& aParameters,
                                      const std::u16string& aLocation);

    TqmSqlCREATEPROC* FTargetProc = nullptr;
    TqmSqlAbstractFunc* FTargetFunc = nullptr;
    TqmSqlTableProxy* FResultTable = nullptr;
};

// EXECUTE IMMEDIATE expression.
class TqmSqlExecuteStatement : public TqmSqlRootNode
{
    QM_CLASS(TqmSqlExecuteStatement)

  public:
    using TqmSqlRootNode::TqmSqlRootNode;
    ~TqmSqlExecuteStatement() override;

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;
    void Bind(bool, TqmSqlContext*) override {}
    // Parses, binds and runs the text; a result cursor of the text reaches the caller.
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    bool Simplify(TqmSqlContext* Context) override;
    void Unbind() override;

    TqmSqlSimpleExpression* FSimplex = nullptr;
};

// LOGMESSAGE(values).
class TqmSqlLogStatement : public TqmSqlRootNode
{
    QM_CLASS(TqmSqlLogStatement)

  public:
    using TqmSqlRootNode::TqmSqlRootNode;

    void AddParm(TqmSqlSimpleExpression* ValueExp) { FParmList.Add(ValueExp); }
    int32_t LogParmCount() const { return FParmList.Count(); }

    void Assign(TqmSqlNode& Source) override;
    // A log statement is not compared.
    bool Equals(TqmSqlNode*) override { RaiseNotImplemented(u""); }
    // "LOG(" + the values + ")".
    std::u16string ToString() override;
    // This node and the values, so that walks of the tree reach every node.
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;
    void Bind(bool, TqmSqlContext*) override {}
    // Without logging the values are not evaluated.
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    bool Simplify(TqmSqlContext*) override { return false; }
    void Unbind() override;

    TqmSqlExecParmList FParmList;
};

} // namespace qm
