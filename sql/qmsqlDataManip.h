#pragma once
// INSERT, UPDATE and DELETE and the explicit transaction statements (START TRANSACTION, COMMIT,
// ROLLBACK).
//
// A data-manipulation statement binds at its first execution to its target table (a table proxy it owns
// until it unbinds) and stays bound across executions of a prepared statement; a request to close the
// target (another session drops it) unbinds an idle statement. Each execution runs in a transaction of
// its own on the target, committed only when every row succeeded and rolled back otherwise (0 rows
// affected); inside an explicit transaction it nests. UPDATE and DELETE work in two phases: first the ids
// of all qualifying rows are collected, then each row is fetched again under a write lock and changed,
// so the table is never changed while it is being read. UPDATE computes every SET value from the old row
// before it assigns any.
// INSERT from a query expression builds the query's whole result first and inserts its rows from there.
// Each row an execution writes fires the target's triggers around the write (qmsqlPSMTriggerFiring.h); a
// failing trigger fails the execution like a failing write.
//
// Not here yet: the streamed form of these nodes.

#include "server/qmsdServerEngineCursor.h"
#include "sql/qmsqlBaseColumns.h"
#include "sql/qmsqlBaseNodeList.h"
#include "sql/qmsqlBaseTokens.h"

#include <memory>
#include <string>
#include <vector>

namespace qm
{

// Where the time of data-manipulation statements goes, for benchmarks: while a thread has one set, its
// statements add the nanoseconds spent finding their rows (the first phase) and committing.
struct TqmSqlDataManipTimes
{
    int64_t FindNs = 0;
    int64_t CommitNs = 0;
};
extern thread_local TqmSqlDataManipTimes* qmSqlDataManipTimes;

class TqmSqlCondExp;
class TqmSqlFieldProxy;
class TqmSqlSimpleExpression;
class TqmSqlTableExp;
class TqmSqlTableProxy;
class TqmSqlTableRef;
class TqmSqlValueListList;
class TqmSqlTableTriggers;
enum TqmSqlTriggerIntercept : uint8_t;

// What INSERT, UPDATE and DELETE share: the bound target, the reaction to a request to close it, and
// the transaction every execution runs in. Their streamed forms are in qmsqlDataManipStreaming.cpp.
class TqmSqlDataManipStatement : public TqmSqlColumnListOwner
{
    QM_CLASS(TqmSqlDataManipStatement)

  public:
    using TqmSqlColumnListOwner::TqmSqlColumnListOwner;
    ~TqmSqlDataManipStatement() override;

    bool IsBound() const { return Bound; }
    TqmSqlTableProxy* Target() const { return FT; }

  protected:
    // Registers the close reaction with the freshly opened target; the handler is made once per node.
    void WatchTarget();
    // Frees the target when this node owns it.
    void ReleaseTarget();
    // The close reaction and the handler's end, for the destructors of the statements.
    void StopWatching();
    // Steps 5 to 8 of every execution: the read-only refusal (10763), then aBody in a transaction on the
    // target, committed when it answers 0 and rolled back (RowsAffected 0) when it answers a code or
    // raises.
    template <class F> uint32_t RunOnTarget(int32_t& RowsAffected, F&& aBody);
    // Runs aBody as the node's bind (see the definition); aUndo cleans up after a failed one.
    template <class F, class U = void (*)()>
    void BindFrame(
        F&& aBody, U&& aUndo = [] {});
    // Raises the no-processing refusal aText while the thread is in no-processing mode.
    static void CheckProcessing(const char16_t* aText);
    // Writes the target's current row through aWrite, between the BEFORE and the AFTER triggers of
    // aEvent (the execution's triggers, taken by RunOnTarget); aOld is the old row's image (nil for an
    // insert). 0 or the first code.
    template <class W> uint32_t WriteRow(TqmSqlTriggerIntercept aEvent, uint8_t* aOld, W&& aWrite);
    // A copy of the target's current row when a trigger of aEvent needs it as the old row, else nil; its
    // BLOB values go to fOldBlobs, since the change rewrites or deletes the BLOBs in place.
    uint8_t* KeepOldRow(TqmSqlTriggerIntercept aEvent);

    bool Bound = false;
    bool Binding = false;
    // Owned; made at the first execution.
    TqmSqlTableTriggers* fTriggers = nullptr;
    std::vector<uint8_t> fOldRow;
    // The old row's BLOB values by field number (empty when the table has no BLOB field).
    std::vector<Variant> fOldBlobs;

  private:
    void CloseRequested();
    uint32_t StartTargetTransaction();
    void EndTargetTransaction(uint32_t aResult, int32_t& RowsAffected);
    void AbortTargetTransaction(int32_t& RowsAffected);

    TqmIntf<IqmRequestCloseHandlerEvent> fRequestClose;
};

class TqmSqlINSERT : public TqmSqlDataManipStatement
{
    QM_CLASS(TqmSqlINSERT)

  public:
    using TqmSqlDataManipStatement::TqmSqlDataManipStatement;
    ~TqmSqlINSERT() override;

    std::u16string TableName() const { return FTableName.Get(); }
    void SetTableName(const std::u16string& aValue) { FTableName.Set(aValue); }
    // The database proxy's default database when none was given.
    std::u16string DatabaseName() const;
    void SetDatabaseName(const std::u16string& aValue) { FDatabaseName.Set(aValue); }

    int32_t GetVersion() const override { return 2; }
    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    // Version 1 records carry no database name.
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void Bind(bool Prebinding, TqmSqlContext* Context) override;
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    bool Simplify(TqmSqlContext* Context) override;
    void Unbind() override;

    // Inserts every row of aSource, from its current position, into the bound target: the source's
    // visible fields in order onto the target columns. Each column's type is checked (strict rule) at
    // its first non-NULL value, so no later row is converted silently. 0 or the code of the first
    // failing insert.
    uint32_t InsertFromTable(TqmSqlContext* Context, TqmSqlTableProxy& aSource, int32_t& RowsAffected);

    TqmSqlTokenName FTableName;
    TqmSqlTokenName FDatabaseName;
    TqmSqlNodeList* FInsertColumnList = nullptr;
    bool FDefaultValues = false;
    TqmSqlTableExp* FTableExp = nullptr;
    TqmSqlValueListList* FValueListList = nullptr;

  private:
    // A statement never bound has nothing to unbind when freed (a long script's merged rows).
    bool fBindTried = false;
    uint32_t InsertDefaultValues(int32_t& RowsAffected);
    uint32_t InsertValues(TqmSqlContext* Context, int32_t& RowsAffected);
    uint32_t InsertFromQuery(TqmSqlContext* Context, int32_t& RowsAffected);
    TqmSqlFieldProxy* TargetField(int32_t aColumn);
};

// One assignment of the SET list: column = value, = NULL (no value, not DEFAULT) or = DEFAULT.
class TqmSqlUpdateItem : public TqmSqlColumnDefiner
{
    QM_CLASS(TqmSqlUpdateItem)

  public:
    using TqmSqlColumnDefiner::TqmSqlColumnDefiner;
    ~TqmSqlUpdateItem() override;

    std::u16string ColumnName() const { return FColumnName.Get(); }
    void SetColumnName(const std::u16string& aValue) { FColumnName.Set(aValue); }

    void AddColumnDef(TqmSqlColumnListOwner& Target) override;
    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    // FNewValue from the current (old) row: the expression's value, NULL without one.
    void CalcNewValue(TqmSqlContext* Context);
    // Stores FNewValue; a DEFAULT item stores the column's default (NULL when it has none).
    void AssignNewValue();
    // The assignment check of the expression against the bound column.
    void CheckTypes(TqmSqlContext* Context);

    TqmSqlTokenName FColumnName;
    TqmSqlSimpleExpression* FSimplex = nullptr;
    bool FDefault = false;
    TqmSqlFieldProxy* F = nullptr;
    Variant FNewValue;
};

class TqmSqlUpdateList : public TqmSqlNodeList
{
    QM_CLASS(TqmSqlUpdateList)

  public:
    using TqmSqlNodeList::TqmSqlNodeList;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;

    TqmSqlUpdateItem* GetUpdateItem(int32_t Index) const
    {
        return static_cast<TqmSqlUpdateItem*>(GetItem(Index));
    }
    void CheckTypes(TqmSqlContext* Context);
    // Every new value first (or those of aNewValues, one per item, computed earlier), then every
    // assignment, then the row written; the write's code.
    uint32_t Update(TqmSqlContext* Context, const Variant* aNewValues = nullptr);
    // Appends the new values of the current row, one per item.
    void CalcNewValues(TqmSqlContext* Context, std::vector<Variant>& aValues);
    bool RefersTo(const std::u16string& aTableName);
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName);
    bool Simplify(TqmSqlContext* Context);
    void Unbind();
};

// UPDATE and DELETE: a target named by a FROM item and an optional WHERE, rows found in a first phase.
class TqmSqlSearchedStatement : public TqmSqlDataManipStatement
{
    QM_CLASS(TqmSqlSearchedStatement)

  public:
    using TqmSqlDataManipStatement::TqmSqlDataManipStatement;

    TqmSqlTableRef* TableRef() const { return FTableRef; }
    // Columns without qualifier, or qualified with the target's name or alias, are the target's;
    // others go to the context parent.
    TqmSqlFieldProxy* BindColumn(TqmSqlContext* Context, bool aInAggregate,
                                 const std::u16string& DatabaseName, const std::u16string& TableName,
                                 const std::u16string& ColumnName, const std::u16string& SourceLoc,
                                 TqmSqlNode* BindingNode, TqmSqlBindingStyle BindingStyle,
                                 bool& aIsOuterReference, bool MustSucceed) override;

    TqmSqlTableRef* FTableRef = nullptr;
    TqmSqlCondExp* FCondExpWhere = nullptr;

  protected:
    // Opens the FROM item's table as the target, or raises "Unable to open table".
    void OpenTarget();
    // Phase 1: the ids of the rows whose WHERE is True, reading the rows of the target (all of them, or
    // a key range); RecordsRead counts them.
    std::vector<int64_t> QualifyingRows(TqmSqlContext* Context, int32_t& RecordsRead);
    // Narrows phase 1 to a key range when the WHERE is one term holding an equality between an indexed
    // integer column of the target and a value that does not depend on the row; False leaves the whole
    // table to be read. The WHERE is still evaluated on every row of the range.
    bool NarrowToKey(TqmSqlContext* Context);
    bool TargetRefersTo(const std::u16string& aTableName);
};

class TqmSqlUPDATE : public TqmSqlSearchedStatement
{
    QM_CLASS(TqmSqlUPDATE)

  public:
    using TqmSqlSearchedStatement::TqmSqlSearchedStatement;
    ~TqmSqlUPDATE() override;

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void Bind(bool Prebinding, TqmSqlContext* Context) override;
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    bool Simplify(TqmSqlContext* Context) override;
    void Unbind() override;
    // Writes the row the SET list changed, with the update triggers around it.
    uint32_t WriteUpdatedRow();

    TqmSqlUpdateList* FUpdateList = nullptr;
    int32_t FRowsAffected = 0;
};

class TqmSqlDELETE : public TqmSqlSearchedStatement
{
    QM_CLASS(TqmSqlDELETE)

  public:
    using TqmSqlSearchedStatement::TqmSqlSearchedStatement;
    ~TqmSqlDELETE() override;

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void Bind(bool Prebinding, TqmSqlContext* Context) override;
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    bool Simplify(TqmSqlContext* Context) override;
    void Unbind() override;
};

// The transaction statements: nothing to bind, copy or compare; the open explicit transaction is the
// database proxy's.
template <class TBase> class TqmSqlTransactionNode : public TBase
{
  public:
    using TBase::TBase;

    void Assign(TqmSqlNode& Source) override { this->template AssignSource<TqmSqlTransactionNode>(Source); }
    bool Equals(TqmSqlNode* ANode) override { return ANode && ANode->ClassType() == this->ClassType(); }
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }
    // COMMIT and ROLLBACK store nothing.
    void LoadFromStream(TqmSqlPSMReader&) override {}
    void SaveToStream(TqmSqlPSMWriter&) override {}
    void Bind(bool, TqmSqlContext*) override {}
    bool RefersTo(const std::u16string&) override { return false; }
    bool RefersTo2(const std::u16string&, const std::u16string&) override { return false; }
    bool Simplify(TqmSqlContext*) override { return false; }
    void Unbind() override {}
};

class TqmSqlBeginTransaction : public TqmSqlTransactionNode<TqmSqlRootNode>
{
    QM_CLASS(TqmSqlBeginTransaction)

  public:
    using TqmSqlTransactionNode::TqmSqlTransactionNode;

    int32_t GetVersion() const override { return 2; }
    int32_t ExplicitTransactionStep() override { return 1; }
    // Version 1 records carry no snapshot option.
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;
    // The snapshot option is kept by copies and compared, since execution depends on it.
    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override { return u" BEGIN TRANSACTION"; }
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;

    bool fSnapshot = false;
};

class TqmSqlCommitTransaction : public TqmSqlTransactionNode<TqmSqlRootNode>
{
    QM_CLASS(TqmSqlCommitTransaction)

  public:
    using TqmSqlTransactionNode::TqmSqlTransactionNode;

    int32_t ExplicitTransactionStep() override { return -1; }
    std::u16string ToString() override { return u" COMMIT WORK"; }
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;
};

class TqmSqlRollbackTransaction : public TqmSqlTransactionNode<TqmSqlRootNode>
{
    QM_CLASS(TqmSqlRollbackTransaction)

  public:
    using TqmSqlTransactionNode::TqmSqlTransactionNode;

    int32_t ExplicitTransactionStep() override { return -1; }
    std::u16string ToString() override { return u" ROLLBACK WORK"; }
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;
};

// Registers the streamed node classes of data manipulation (once per process; counted).
void qmStartSqlDataManip();
void qmStopSqlDataManip();

} // namespace qm
