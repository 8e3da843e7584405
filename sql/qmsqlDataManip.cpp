/*
 * Binds and runs INSERT, UPDATE, DELETE and the explicit transaction statements. Binding opens the
 * target table as FT and ties column names to its fields; Execute binds when needed and hands its
 * work to RunOnTarget, which loads the triggers, starts a transaction, runs the body and commits
 * or rolls back. UPDATE and DELETE first collect the record IDs of the matching rows and then
 * fetch and change them one by one. Row changes pass through WriteRow, which puts the triggers
 * around them. Field pointers and trigger rows depend on FT, so they must be dropped before it is
 * released.
 */
#include "sql/qmsqlDataManip.h"

#include "foundation/qmllException.h"
#include "server/qmsdServerEngineCursor.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlBaseFieldRef.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpTypes.h"
#include "sql/qmsqlSystemTables.h"
#include "sql/qmsqlDataManipAssign.h"
#include "sql/qmsqlDataManipTarget.h"
#include "sql/qmsqlPSMTriggerFiring.h"
#include "sql/qmsqlProxiesTable.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlTableExpSelect.h"
#include "storage/qmsrIndexEngineBase.h"
#include "storage/qmsrTimeoutHandling.h"

#include <chrono>

namespace qm
{

QM_SQL_ABSTRACT_NODE_CLASS_INFO(TqmSqlDataManipStatement, TqmSqlColumnListOwner)
QM_SQL_ABSTRACT_NODE_CLASS_INFO(TqmSqlSearchedStatement, TqmSqlDataManipStatement)
QM_SQL_NODE_CLASS_INFO(TqmSqlINSERT, TqmSqlDataManipStatement)
QM_SQL_NODE_CLASS_INFO(TqmSqlUpdateItem, TqmSqlColumnDefiner)
QM_SQL_NODE_CLASS_INFO(TqmSqlUpdateList, TqmSqlNodeList)
QM_SQL_NODE_CLASS_INFO(TqmSqlUPDATE, TqmSqlSearchedStatement)
QM_SQL_NODE_CLASS_INFO(TqmSqlDELETE, TqmSqlSearchedStatement)
QM_SQL_NODE_CLASS_INFO(TqmSqlBeginTransaction, TqmSqlRootNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlCommitTransaction, TqmSqlRootNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlRollbackTransaction, TqmSqlRootNode)

thread_local TqmSqlDataManipTimes* qmSqlDataManipTimes = nullptr;

namespace
{

// Adds the time from its making to its end to a figure of the thread's times, when it has them.
class TTimedPart
{
  public:
    // The thread's figures are looked up once, here. Without them the clock is not read, so
    // untimed statements pay almost nothing.
    explicit TTimedPart(int64_t TqmSqlDataManipTimes::*aFigure)
        : fTimes(qmSqlDataManipTimes), fFigure(aFigure),
          fStart(fTimes ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point())
    {
    }
    // A copy would add the same span a second time.
    TTimedPart(const TTimedPart&) = delete;
    TTimedPart& operator=(const TTimedPart&) = delete;
    // Adds to the figure and does not replace it, so several spans sum up. It runs on a throw as
    // well, so failed parts are counted.
    ~TTimedPart()
    {
        if (fTimes)
            fTimes->*fFigure += std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now() - fStart)
                                    .count();
    }

  private:
    TqmSqlDataManipTimes* fTimes;
    int64_t TqmSqlDataManipTimes::*fFigure;
    std::chrono::steady_clock::time_point fStart;
};

// The field types for which NarrowToKey may replace a full read by an index range.
constexpr TqmFieldTypes cIntegerKeyTypes{qmtByte,  qmtWord16, qmtWord32, qmtInt8,
                                         qmtInt16, qmtInt32,  qmtInt64,  qmtAutoInc};
constexpr char16_t cNoExplicitTransaction[] = u"No explicit transaction is currently in progress";
// Phase 2 checks the statement's deadline every this many records.
constexpr size_t cUpdateTimeoutInterval = 128;
constexpr int32_t cDeleteTimeoutInterval = 100;

// Turns a statement without a database into an exception, so that callers can use the reference
// without a test.
TqmSqlDatabaseProxy& StatementDatabase(TqmSqlRootNode& aStatement)
{
    TqmSqlDatabaseProxy* database = aStatement.Database();
    if (!database) throw EqmSqlDatabaseProxyException(u"Database is nil!!");
    return *database;
}

// The same class, as Equals asks.
template <class T> T* SameClass(TqmSqlNode& aNode, TqmSqlNode* aOther)
{
    // Asks for exactly the same class; a derived class does not count as equal. Null in gives null
    // out.
    return aOther && aOther->ClassType() == aNode.ClassType() ? static_cast<T*>(aOther) : nullptr;
}

// A subquery of a SET value names aTableName. A plain column of the row being changed does not count:
// other rows' changes cannot alter what it reads.
bool SubqueryRefersTo(TqmSqlUpdateList& aList, const std::u16string& aTableName)
{
    bool found = false;
    for (int32_t i = 0; i < aList.Count() && !found; ++i)
        if (TqmSqlSimpleExpression* value = aList.GetUpdateItem(i)->FSimplex)
            value->Traverse(
                [&](TqmSqlNode* aNode, void*)
                {
                    // The traversal cannot be stopped from here, so after the first hit the
                    // remaining nodes are passed over without a further search.
                    if (auto* select = dynamic_cast<TqmSqlSELECT*>(aNode); select && !found)
                        found = select->RefersTo(aTableName);
                },
                nullptr, true);
    return found;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Shared frame

TqmSqlDataManipStatement::~TqmSqlDataManipStatement()
{
    // Disconnected first, so that no close request can reach a statement that is being taken down.
    // The derived destructors have done this already, because they unbind before this one runs.
    StopWatching();
    delete fTriggers;
}

// Harmless for a statement that was never bound: the handler is made by the first WatchTarget.
void TqmSqlDataManipStatement::StopWatching()
{
    if (fRequestClose) fRequestClose->Disconnect();
}

// Called through the handler when somebody wants the target table closed. The use count is read
// and the unbind made under the container's lock, so that no execution can start in between; both
// ways out unlock.
void TqmSqlDataManipStatement::CloseRequested()
{
    IqmSqlLockContainer* container = LockContainer();
    container->Lock();
    try
    {
        // A statement that is running keeps its table; it unbinds at its next close request.
        if (container->UseCount() == 0) Unbind();
    }
    catch (...)
    {
        container->UnLock();
        throw;
    }
    container->UnLock();
}

// Expects FT to be open. One handler is made and used again for later binds, while the
// notification has to be set on each newly opened table.
void TqmSqlDataManipStatement::WatchTarget()
{
    if (!fRequestClose) fRequestClose = qmCreateRequestCloseHandler([this](TqmObject*) { CloseRequested(); });
    FT->SetCloseNotification(TqmIntf<IqmRequestCloseHandler>(fRequestClose.get()));
}

// Lets go of the target and may be called when there is none. Callers must already have dropped,
// or drop right after, what points into its fields.
void TqmSqlDataManipStatement::ReleaseTarget()
{
    // The triggers' rows are proxies over the target's cursor.
    if (fTriggers) fTriggers->EndRuns();
    // Only a table owned by this statement is freed; for another one just the pointer is
    // forgotten. Notification and owner are cleared first, so that closing the table does not call
    // back into the statement.
    if (FT && FT->Owner() == this)
    {
        FT->SetCloseNotification(nullptr);
        FT->SetOwner(nullptr);
        qmFreeAndNil(FT);
    }
    FT = nullptr;
}

// The caller supplies the whole message, since it names the kind of statement.
void TqmSqlDataManipStatement::CheckProcessing(const char16_t* aText)
{
    if (qmSqlNoProcessingDepth() > 0) throw EqmInternalSQLException(aText);
}

// A result other than 0 means that no transaction was started; RunOnTarget then returns it without
// running the body.
uint32_t TqmSqlDataManipStatement::StartTargetTransaction()
{
    TqmSqlTableProxy* tables[] = {FT};
    return StatementDatabase(*this).StartTransaction(tables, true, true, false, false);
}

void TqmSqlDataManipStatement::AbortTargetTransaction(int32_t& RowsAffected)
{
    // Set before the calls that can throw, so the count is right even when the rollback fails.
    RowsAffected = 0;
    // A row whose change failed is still locked by the target's cursor; the rollback does not free it,
    // and the session's next change of the row would meet its own lock.
    if (FT && FT->Cursor()) FT->Cursor()->RecordLockRelease(true);
    StatementDatabase(*this).AbortTransaction();
}

// Finishes what StartTargetTransaction began: an error code rolls back, 0 commits.
void TqmSqlDataManipStatement::EndTargetTransaction(uint32_t aResult, int32_t& RowsAffected)
{
    if (aResult != 0)
    {
        AbortTargetTransaction(RowsAffected);
        return;
    }
    try
    {
        // The time is added when this block is left, so it covers the commit and not the rollback
        // that may follow.
        TTimedPart timed(&TqmSqlDataManipTimes::CommitNs);
        StatementDatabase(*this).Commit();
    }
    catch (...)
    {
        // A commit that failed reports nothing as changed and leaves no transaction behind.
        try
        {
            AbortTargetTransaction(RowsAffected);
        }
        catch (...)
        {
        }
        RowsAffected = 0;
        // The caller gets the commit's own exception; one from the rollback inside was swallowed
        // above for that reason.
        throw;
    }
}

// The frame of every bind: a bind reached again while binding ends the outer one; when aBody fails, aUndo
// runs and the target is let go before the failure goes on.
template <class F, class U> void TqmSqlDataManipStatement::BindFrame(F&& aBody, U&& aUndo)
{
    TqmSqlNodeUse use(*this);
    if (Binding)
    {
        Binding = false;
        return;
    }
    Binding = true;
    try
    {
        aBody();
        // Reached only when the whole body has succeeded, so Execute does not take a half-bound
        // statement for a bound one.
        Bound = true;
        Binding = false;
    }
    catch (...)
    {
        Binding = false;
        // Runs while the target is still open. UPDATE uses it to clear the field pointers of its
        // SET list before ReleaseTarget frees the table they point into.
        aUndo();
        ReleaseTarget();
        throw;
    }
}

// Common course of the changing statements; FT must be bound. The body returns 0 or an error code,
// and it may throw. A code rolls back and is returned, a throw rolls back and goes on, and 0
// commits, so a statement that fails at its fifth row also loses the first four.
template <class F> uint32_t TqmSqlDataManipStatement::RunOnTarget(int32_t& RowsAffected, F&& aBody)
{
    // Answered with a code and not with an exception, before triggers are loaded or a transaction
    // is started.
    if (FT->IsReadOnly())
        return EqmBaseException::qmSetMessage(qmSqlTableReadOnlyCode, u"Table is read only.");
    // The table's triggers as they are now, for every row of this execution.
    if (!fTriggers) fTriggers = new TqmSqlTableTriggers();
    // A temporary table runs without triggers; clearing removes those left from an earlier
    // execution.
    if (FT->IsTemp())
        fTriggers->Clear();
    else
        fTriggers->Load(FT->Database(), FT->Name());
    // Despite its name, started holds an error code: 0 means that the transaction is open.
    if (uint32_t started = StartTargetTransaction()) return started;
    uint32_t result;
    try
    {
        result = aBody();
    }
    catch (...)
    {
        // A failure of the clean-up is swallowed so that the body's exception, which tells the
        // cause, is the one the caller sees.
        try
        {
            // A body that failed half-way is bound afresh at the next execution.
            fTriggers->EndRuns();
            AbortTargetTransaction(RowsAffected);
        }
        catch (...)
        {
        }
        RowsAffected = 0;
        throw;
    }
    // The triggers stay bound over the target's cursor for the next execution of a prepared statement,
    // unless this one failed.
    if (result != 0) fTriggers->EndRuns();
    // If the commit fails this throws, so a returned 0 means that the changes are committed.
    EndTargetTransaction(result, RowsAffected);
    return result;
}

// Puts one row change between the BEFORE and AFTER triggers of its event. The first code other
// than 0 ends the row and is returned: a refusing BEFORE trigger prevents the write, and a failing
// AFTER trigger makes RunOnTarget roll it back. Without triggers for the event the write is called
// directly.
template <class W>
uint32_t TqmSqlDataManipStatement::WriteRow(TqmSqlTriggerIntercept aEvent, uint8_t* aOld, W&& aWrite)
{
    if (!fTriggers || !fTriggers->Any(aEvent)) return aWrite();
    // A deleted row has no new version. For the other events the triggers get the target's live
    // record buffer, so a BEFORE trigger works on the row about to be written.
    uint8_t* row = aEvent == tiDelete ? nullptr : FT->RecordBuffer();
    // Old BLOB values go along only with an old row, so an INSERT does not hand over those kept
    // from an earlier change.
    const std::vector<Variant>* oldBlobs = aOld && !fOldBlobs.empty() ? &fOldBlobs : nullptr;
    if (uint32_t code = fTriggers->Fire(ttBefore, aEvent, *FT, row, aOld, oldBlobs)) return code;
    if (uint32_t code = aWrite()) return code;
    return fTriggers->Fire(ttAfter, aEvent, *FT, row, aOld, oldBlobs);
}

// Copies the target's current row for the triggers before it is changed. It must be called after
// the row is fetched and before a field is assigned. The pointer returned is good until the next
// call, which fills the same buffer again.
uint8_t* TqmSqlDataManipStatement::KeepOldRow(TqmSqlTriggerIntercept aEvent)
{
    // Without triggers for the event no copy is made, and WriteRow does not need one.
    if (!fTriggers || !fTriggers->Any(aEvent)) return nullptr;
    const uint8_t* row = FT->RecordBuffer();
    fOldRow.assign(row, row + FT->RecordLen());
    // Otherwise BLOB values of the previous row would be offered as this row's.
    fOldBlobs.clear();
    for (int32_t i = 0; i < FT->FieldCount(); ++i)
    {
        TqmSqlFieldProxy* field = FT->FieldC(i);
        if (!field->IsBlob()) continue;
        const auto index = size_t(field->Index());
        // Values are stored under the field's index, with unfilled entries between them: BLOB
        // fields 1 and 4 give a vector of 5 in which 0, 2 and 3 hold nothing.
        if (index >= fOldBlobs.size()) fOldBlobs.resize(index + 1);
        fOldBlobs[index] = field->GetValue(nullptr);
    }
    return fOldRow.data();
}

// ---------------------------------------------------------------------------------------------------
// INSERT

TqmSqlINSERT::~TqmSqlINSERT()
{
    // From here on no close request can start an unbind alongside the one below.
    StopWatching();
    try
    {
        // Unbinding visits the child nodes, so it comes before they are freed. A statement on
        // which no bind was tried has nothing to undo. Exceptions are swallowed because a
        // destructor must not let them out.
        if (fBindTried) Unbind();
    }
    catch (...)
    {
    }
    FreeNode(FInsertColumnList);
    FreeNode(FTableExp);
    FreeNode(FValueListList);
}

// A missing name is replaced by the default database's. Equals therefore treats the omitted and
// the written default name alike, and Assign stores the resolved name in the copy.
std::u16string TqmSqlINSERT::DatabaseName() const
{
    std::u16string name = FDatabaseName.Get();
    if (name.empty() && Database()) name = Database()->DefaultDatabaseStr();
    return name;
}

void TqmSqlINSERT::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlINSERT>(Source);
    // The column list of a bound statement points at fields of its open table, which would no
    // longer fit the new parts.
    if (Bound) throw EAssertionFailed(u"A bound INSERT was assigned to");
    FreeNode(FInsertColumnList);
    FreeNode(FTableExp);
    FreeNode(FValueListList);
    FDefaultValues = source.FDefaultValues;
    SetTableName(source.TableName());
    SetDatabaseName(source.DatabaseName());
    // Children are cloned with this node as their parent; the two statements share none
    // afterwards.
    FInsertColumnList = CloneChild(source.FInsertColumnList, this);
    FTableExp = CloneChild(source.FTableExp, this);
    FValueListList = CloneChild(source.FValueListList, this);
}

// Two statements are equal when their parts are; whether they are bound plays no part.
bool TqmSqlINSERT::Equals(TqmSqlNode* ANode)
{
    auto* other = SameClass<TqmSqlINSERT>(*this, ANode);
    return other && FDefaultValues == other->FDefaultValues && SqlSameText(TableName(), other->TableName()) &&
           SqlSameText(DatabaseName(), other->DatabaseName()) &&
           TqmSqlNodeList::Identical(FInsertColumnList, other->FInsertColumnList) &&
           NodesIdentical(FTableExp, other->FTableExp) &&
           NodesIdentical(FValueListList, other->FValueListList);
}

std::u16string TqmSqlINSERT::ToString()
{
    std::u16string text = u"INSERT INTO ";
    const std::u16string database = DatabaseName();
    if (!database.empty()) text += database + u".";
    text += TableName();
    // DEFAULT VALUES has neither a column list nor rows, so the text ends here.
    if (FDefaultValues) return text + u" DEFAULT VALUES ";
    text += FInsertColumnList ? u"(" + FInsertColumnList->ToString() + u") " : u" ";
    if (FValueListList) text += FValueListList->ToString();
    if (FTableExp) text += FTableExp->ToString();
    return text;
}

// The node itself comes first, then its children in the order column list, query, rows.
void TqmSqlINSERT::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FInsertColumnList, Callback, UserData, IncludeNested);
    TraverseChild(FTableExp, Callback, UserData, IncludeNested);
    TraverseChild(FValueListList, Callback, UserData, IncludeNested);
}

void TqmSqlINSERT::Bind(bool Prebinding, TqmSqlContext*)
{
    // An INSERT does nothing for a prebind, so the table is not opened for it.
    if (Prebinding) return;
    // Set before the attempt, so that the destructor cleans up after a bind that failed as well.
    fBindTried = true;
    BindFrame(
        [&]
        {
            // A repeated bind starts by giving up the table of the previous one.
            ReleaseTarget();
            // Changes to the meta tables are refused before the table is opened.
            qmRefuseMetaTableChange(TableName());
            FT = StatementDatabase(*this).TableByName(this, DatabaseName(), TableName(), u"", somWriteShared,
                                                      false, u"");
            // Throws, so FT can be used without a test from here on.
            if (!FT) RaiseCannotOpenTableToken(TableName(), FTableName.Token());
            WatchTarget();
            TqmColumnList& columns = Columns();
            columns.Clear();
            if (FInsertColumnList)
            {
                // The statement's order of columns is kept, because the values of a row are
                // matched to it by position.
                for (int32_t i = 0; i < FInsertColumnList->Count(); ++i)
                    static_cast<TqmSqlColumnDefiner*>(FInsertColumnList->GetItem(i))->AddColumnDef(*this);
                for (int32_t i = 0; i < columns.Count(); ++i)
                {
                    TqmColumn* column = columns.GetColumn(i);
                    TqmSqlFieldProxy* field = FT->FieldByName(column->Name());
                    if (!field)
                    {
                        // With a token the error can point to the place in the statement; without
                        // one it names table and column.
                        if (column->HasLocation()) RaiseUnknownColumnToken(column->Token());
                        RaiseUnknownQualifiedColumn(TableName(), column->Name());
                    }
                    // The field is kept with the column, and TargetField reads it from there for
                    // each value.
                    column->SetInfo(field);
                }
            }
            else
                for (int32_t i = 0; i < FT->FieldCount(); ++i)
                {
                    // Without a column list the table's fields are the targets, in the table's own
                    // order.
                    TqmSqlFieldProxy* field = FT->FieldNC(i);
                    columns.AddColumn(field->Name(), field);
                }
        });
}

// Frees the table and then empties the column list, whose entries still point at the freed fields,
// so nothing may use them in between.
void TqmSqlINSERT::Unbind()
{
    TqmSqlNodeUse use(*this);
    ReleaseTarget();
    Columns().Clear();
    if (FTableExp) FTableExp->Unbind();
    if (FValueListList) FValueListList->Unbind();
    Bound = false;
}

// Valid only while the statement is bound; aColumn counts the statement's target columns, not the
// table's fields.
TqmSqlFieldProxy* TqmSqlINSERT::TargetField(int32_t aColumn)
{
    return static_cast<TqmSqlFieldProxy*>(Columns().GetColumn(aColumn)->Info());
}

uint32_t TqmSqlINSERT::Execute(TqmSqlContext* Context, bool&, TqmAbstractCursor*& aCursor, int32_t&,
                               int32_t& RowsAffected)
{
    CheckProcessing(u"INSERT INTO not supported in no processing mode");
    TqmSqlNodeUse use(*this);
    // An INSERT yields no rows, so a cursor left in the variable by the caller is freed.
    qmFreeAndNil(aCursor);
    if (!Bound) Bind(false, Context);
    // The query form prepares its source first and enters RunOnTarget by itself; the two other
    // forms have nothing to do before the transaction.
    if (FTableExp) return InsertFromQuery(Context, RowsAffected);
    return RunOnTarget(
        RowsAffected, [&]
        { return FDefaultValues ? InsertDefaultValues(RowsAffected) : InsertValues(Context, RowsAffected); });
}

// Inserts a single row made of the columns' defaults.
uint32_t TqmSqlINSERT::InsertDefaultValues(int32_t& RowsAffected)
{
    RowsAffected = 0;
    FT->Insert();
    FT->SetDefaults();
    const uint32_t result = WriteRow(tiInsert, nullptr, [&] { return FT->Post(true); });
    if (result == 0) RowsAffected = 1;
    return result;
}

// Inserts the rows of the VALUES list in turn. An error at any row, by code or by exception, makes
// RunOnTarget undo the rows before it.
uint32_t TqmSqlINSERT::InsertValues(TqmSqlContext* Context, int32_t& RowsAffected)
{
    RowsAffected = 0;
    if (!FValueListList) return 0;
    const bool nonStrict = FT->UseNonStrictAssignment();
    const int32_t columns = Columns().Count();
    for (int32_t r = 0; r < FValueListList->Count(); ++r)
    {
        TqmSqlValueList* row = FValueListList->GetRow(r);
        FT->Insert();
        // Defaults go in first and the given values over them, so a column that gets no value
        // keeps its default.
        FT->SetDefaults();
        const int32_t values = row->Count();
        // Too many values are refused in both forms. Too few are accepted with a column list: (A,
        // B, C) VALUES (1, 2) leaves C at its default. Without a list the count must match, which
        // the next test checks.
        if (values > columns)
            throw EqmInternalSQLException(
                qmSqlDataManipErrorCode,
                u"Column number mismatch. Source has more columns than target (%d vs %d)", {values, columns});
        if (!FInsertColumnList && values != columns)
            throw EqmInternalSQLException(qmSqlDataManipErrorCode,
                                          u"Error in INSERT statement:Source table expression's column count "
                                          u"does not match target table");
        for (int32_t i = 0; i < values; ++i)
        {
            TqmSqlValueItem* item = row->GetValueItem(i);
            // The default is already in the row from SetDefaults.
            if (item->FDefault) continue;
            TqmSqlFieldProxy* field = TargetField(i);
            // A written NULL has to be stored, because the field may hold its default by now.
            if (item->IsNull())
            {
                field->SetFieldToNull();
                continue;
            }
            // A kept string or integer goes in as its expression's value would, without the expression;
            // one the column refuses makes it for the error's text.
            TqmFieldType literalType;
            Variant literalValue;
            if (item->Literal().TypedValue(literalType, literalValue) &&
                qmSqlTypeAssignable(literalType, field->GetType(), nonStrict))
            {
                field->SetValue(literalValue, false, true);
                continue;
            }
            TqmSqlSimpleExpression& value = *item->Simplex();
            // Checked for each value, since every row brings expressions of its own. A mismatch
            // raises an error before the row is written.
            if (!qmSqlExpressionAssignable(value, Context, field->GetType(), nonStrict))
                qmSqlRaiseAssignMismatch(value, Context, *field);
            field->SetValue(qmSqlDecimalValue(value, Context, *field, value.GetValue(Context)), false, true);
        }
        if (uint32_t result = WriteRow(tiInsert, nullptr, [&] { return FT->PostNoDefaults(); }))
            return result;
        // Counted after the write and its AFTER triggers have succeeded.
        ++RowsAffected;
    }
    return 0;
}

uint32_t TqmSqlINSERT::InsertFromQuery(TqmSqlContext* Context, int32_t& RowsAffected)
{
    RowsAffected = 0;
    // The query's rows are all in its result table before the first insert: a query over the target
    // never reads the rows the statement adds.
    TqmSqlTableProxy* source = FTableExp->GetResultTable(Context, true);
    // Gives the query's result table back at the end of the function, whether the inserts succeed,
    // return a code or throw.
    struct TRelease
    {
        TqmSqlTableExp& Exp;
        ~TRelease() { Exp.ReleaseResultTable(); }
    } release{*FTableExp};
    // InsertFromTable starts reading at the current row, so the source has to stand on its first
    // one.
    source->First();
    return RunOnTarget(RowsAffected, [&] { return InsertFromTable(Context, *source, RowsAffected); });
}

// Copies the source's rows from the current one to the end, matching its visible fields to the
// target columns by position.
uint32_t TqmSqlINSERT::InsertFromTable(TqmSqlContext* Context, TqmSqlTableProxy& aSource,
                                       int32_t& RowsAffected)
{
    RowsAffected = 0;
    std::vector<TqmSqlFieldProxy*> sources;
    // Hidden fields are left out, so that index i means the same column in sources and in the
    // target list.
    for (int32_t i = 0; i < aSource.FieldCount(); ++i)
        if (!aSource.FieldNC(i)->IsHidden()) sources.push_back(aSource.FieldNC(i));
    const int32_t columns = Columns().Count();
    // The counts must match even when the statement has a column list; the shorter rows allowed
    // with VALUES are not allowed here.
    if (int32_t(sources.size()) != columns)
        throw EqmInternalSQLException(
            qmSqlDataManipErrorCode, u"Error in INSERT statement:Source table expression's column count does "
                                     u"not match target table");
    // A column is checked at its first non-NULL value: a NULL first row must not let a later
    // incompatible value through unchecked.
    std::vector<bool> checked(sources.size(), false);
    for (bool more = !aSource.Eof(); more; more = aSource.Next())
    {
        FT->Insert();
        FT->SetDefaults();
        for (int32_t i = 0; i < columns; ++i)
        {
            TqmSqlFieldProxy* source = sources[size_t(i)];
            TqmSqlFieldProxy* target = TargetField(i);
            // For a column that reads NULL, NULL, 'x' the check waits until the third row. Later
            // rows are not checked again, since the type belongs to the field and not to the row.
            if (!checked[size_t(i)] && !source->IsNull())
            {
                if (!qmSqlStrictlyAssignable(source->GetType(), target->GetType()))
                    RaiseStatementError(Format(u"The type for source column %d (column name \"%s\") is "
                                               u"incompatible with the type for  target column %d (column "
                                               u"name \"%s\")",
                                               {i, source->Name(), i, Columns().GetColumn(i)->Name()}));
                checked[size_t(i)] = true;
            }
            // Without a context the values are read as if PadValues were set.
            const Variant value =
                source->GetValue(Context, false, qmtBoolean, Context ? Context->PadValues : true);
            // An empty Variant is not assigned, so the target keeps the default set above.
            if (!value.IsEmpty()) target->SetValue(value, false, true);
        }
        if (uint32_t result = WriteRow(tiInsert, nullptr, [&] { return FT->PostNoDefaults(); }))
            return result;
        ++RowsAffected;
    }
    return 0;
}

// The target table counts as a reference, as do the tables used by the rows or the query.
bool TqmSqlINSERT::RefersTo(const std::u16string& aTableName)
{
    return SqlSameText(TableName(), aTableName) || (FValueListList && FValueListList->RefersTo(aTableName)) ||
           (FTableExp && FTableExp->RefersTo(aTableName));
}

// A column of the target counts only when the column list names it; other uses are searched for in
// the rows and in the query.
bool TqmSqlINSERT::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    if (FInsertColumnList && SqlSameText(TableName(), aTableName))
        for (int32_t i = 0; i < FInsertColumnList->Count(); ++i)
            if (auto* item = dynamic_cast<TqmSqlInsertItem*>(FInsertColumnList->GetItem(i));
                item && SqlSameText(item->ColumnNameStr(), aColumnName))
                return true;
    return (FValueListList && FValueListList->RefersTo2(aTableName, aColumnName)) ||
           (FTableExp && FTableExp->RefersTo2(aTableName, aColumnName));
}

// Only the query is simplified; the VALUES rows are left as they are.
bool TqmSqlINSERT::Simplify(TqmSqlContext* Context)
{
    return FTableExp && FTableExp->Simplify(Context);
}

// ---------------------------------------------------------------------------------------------------
// SET list

TqmSqlUpdateItem::~TqmSqlUpdateItem()
{
    FreeNode(FSimplex);
}

// The item itself goes along as the column's info, and UPDATE's Bind casts it back to reach the
// item. With a token the column also knows its place in the statement, for errors.
void TqmSqlUpdateItem::AddColumnDef(TqmSqlColumnListOwner& Target)
{
    if (FColumnName.HasToken())
        Target.Columns().AddColumn(FColumnName.Token(), this);
    else
        Target.Columns().AddColumn(FColumnName.Get(), this);
}

// The field pointer and the computed value are not copied; they come from the copy's own bind and
// execution.
void TqmSqlUpdateItem::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlUpdateItem>(Source);
    FreeNode(FSimplex);
    SetColumnName(source.ColumnName());
    FDefault = source.FDefault;
    FSimplex = CloneChild(source.FSimplex, this);
}

bool TqmSqlUpdateItem::Equals(TqmSqlNode* ANode)
{
    auto* other = SameClass<TqmSqlUpdateItem>(*this, ANode);
    return other && SqlSameText(ColumnName(), other->ColumnName()) && FDefault == other->FDefault &&
           NodesIdentical(FSimplex, other->FSimplex);
}

// An item without an expression is printed as NULL, which is also the value CalcNewValue gives it.
std::u16string TqmSqlUpdateItem::ToString()
{
    if (FDefault) return ColumnName() + u" = DEFAULT ";
    return ColumnName() + u" = " + (FSimplex ? FSimplex->ToString() : u"NULL ");
}

void TqmSqlUpdateItem::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FSimplex, Callback, UserData, IncludeNested);
}

// Computes and keeps the value without touching the row. This lets the list compute the whole SET
// clause before the first assignment.
void TqmSqlUpdateItem::CalcNewValue(TqmSqlContext* Context)
{
    FNewValue = FSimplex ? FSimplex->GetValue(Context) : Variant::Null();
}

// Needs the field from Bind and, unless the item is a DEFAULT, a value that CalcNewValue or the
// list has put into FNewValue.
void TqmSqlUpdateItem::AssignNewValue()
{
    if (!F) throw EAssertionFailed(u"An update item is assigned without its column");
    if (FDefault)
    {
        // The column's default, or NULL when it has none: the default leaves a field without one as is.
        F->SetFieldToNull();
        F->SetDefault();
        return;
    }
    F->SetValue(FNewValue, false, true);
}

// A DEFAULT or NULL without an expression fits any column as far as types go. An expression whose
// type does not fit raises an error that names the column.
void TqmSqlUpdateItem::CheckTypes(TqmSqlContext* Context)
{
    if (!FSimplex) return;
    if (!F) throw EAssertionFailed(u"An update item is checked without its column");
    if (!qmSqlExpressionAssignable(*FSimplex, Context, F->GetType(), SqlNonStrictAssignment(this, Context)))
        qmSqlRaiseAssignMismatch(*FSimplex, Context, *F);
}

// Run once per execution before any row is read, so a wrong type is reported even when no row
// matches.
void TqmSqlUpdateList::CheckTypes(TqmSqlContext* Context)
{
    for (int32_t i = 0; i < Count(); ++i)
        GetUpdateItem(i)->CheckTypes(Context);
}

// Appends exactly Count() values per call. Called for one row after another, it puts row i's
// values at i * Count(), and Execute relies on that.
void TqmSqlUpdateList::CalcNewValues(TqmSqlContext* Context, std::vector<Variant>& aValues)
{
    for (int32_t i = 0; i < Count(); ++i)
    {
        GetUpdateItem(i)->CalcNewValue(Context);
        aValues.push_back(GetUpdateItem(i)->FNewValue);
    }
}

// Changes the current row and writes it. aNewValues is null, or points at Count() values computed
// earlier for this row.
uint32_t TqmSqlUpdateList::Update(TqmSqlContext* Context, const Variant* aNewValues)
{
    auto* owner = dynamic_cast<TqmSqlUPDATE*>(ListOwner());
    if (!owner) throw EAssertionFailed(u"A SET list belongs to an UPDATE");
    // Every SET expression sees the old row: SET a = b, b = a exchanges the two.
    for (int32_t i = 0; i < Count(); ++i)
        if (aNewValues)
            GetUpdateItem(i)->FNewValue = aNewValues[i];
        else
            GetUpdateItem(i)->CalcNewValue(Context);
    // A separate loop on purpose: with a = 1 and b = 2 the first loop keeps 2 and 1, and only now
    // are they stored. In a single loop b would read the new a and both would end as 2.
    for (int32_t i = 0; i < Count(); ++i)
        GetUpdateItem(i)->AssignNewValue();
    // The owner writes, since it holds the table, the triggers and the copy of the old row.
    return owner->WriteUpdatedRow();
}

// Looks only at the values; the updated table itself is tested by the statement.
bool TqmSqlUpdateList::RefersTo(const std::u16string& aTableName)
{
    for (int32_t i = 0; i < Count(); ++i)
        if (TqmSqlSimpleExpression* value = GetUpdateItem(i)->FSimplex; value && value->RefersTo(aTableName))
            return true;
    return false;
}

// The columns being assigned are not looked at here; the UPDATE statement tests them itself.
bool TqmSqlUpdateList::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    for (int32_t i = 0; i < Count(); ++i)
        if (TqmSqlSimpleExpression* value = GetUpdateItem(i)->FSimplex;
            value && value->RefersTo2(aTableName, aColumnName))
            return true;
    return false;
}

// Stops at the first value that changed, so after true the later ones have not been visited in
// this call.
bool TqmSqlUpdateList::Simplify(TqmSqlContext* Context)
{
    for (int32_t i = 0; i < Count(); ++i)
        if (TqmSqlSimpleExpression* value = GetUpdateItem(i)->FSimplex; value && value->Simplify(Context))
            return true;
    return false;
}

// The items' field pointers lead into the target table, so this has to happen before the table is
// released.
void TqmSqlUpdateList::Unbind()
{
    for (int32_t i = 0; i < Count(); ++i)
    {
        TqmSqlUpdateItem* item = GetUpdateItem(i);
        if (item->FSimplex) item->FSimplex->Unbind();
        item->F = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------------
// UPDATE and DELETE

TqmSqlFieldProxy* TqmSqlSearchedStatement::BindColumn(
    TqmSqlContext* Context, bool aInAggregate, const std::u16string& DatabaseName,
    const std::u16string& TableName, const std::u16string& ColumnName, const std::u16string& SourceLoc,
    TqmSqlNode* BindingNode, TqmSqlBindingStyle BindingStyle, bool& aIsOuterReference, bool MustSucceed)
{
    // Columns are looked up while the expressions are bound, and by then OpenTarget must have run.
    if (!FT || !FTableRef) throw EAssertionFailed(u"A column is bound before the target table");
    // The target's own columns win. A name it lacks, or one qualified with another table, is
    // passed to the enclosing statement, and without one it is an unknown column.
    if (qmSqlQualifierNamesTarget(*FTableRef, TableName))
        if (TqmSqlFieldProxy* field = FT->FieldByName(ColumnName)) return field;
    if (TqmSqlNode* parent = ContextParent())
        return parent->BindColumn(Context, aInAggregate, DatabaseName, TableName, ColumnName, SourceLoc,
                                  BindingNode, BindingStyle, aIsOuterReference, MustSucceed);
    RaiseUnknownColumn(ColumnName + SourceLoc);
}

// Opens the table named by the FROM item for shared writing and registers for close requests. A
// table from an earlier bind is released first.
void TqmSqlSearchedStatement::OpenTarget()
{
    if (!FTableRef) throw EAssertionFailed(u"UPDATE and DELETE have a FROM item");
    ReleaseTarget();
    FT = qmSqlOpenTargetTable(*this, *FTableRef, somWriteShared);
    if (!FT) RaiseCannotOpenTable(qmSqlTargetSqlName(*FTableRef), u"");
    WatchTarget();
}

// First phase of UPDATE and DELETE: collects the IDs of the matching rows and changes nothing.
// Changing rows during the read could move them along the index in use, and a row could then be
// met twice or missed.
std::vector<int64_t> TqmSqlSearchedStatement::QualifyingRows(TqmSqlContext* Context, int32_t& RecordsRead)
{
    TTimedPart timed(&TqmSqlDataManipTimes::FindNs);
    std::vector<int64_t> ids;
    RecordsRead = 0;
    // With a usable key only its range is read; otherwise the table is read without an index.
    if (!NarrowToKey(Context)) FT->SetIndex(u"");
    for (bool more = FT->First(); more; more = FT->Next())
    {
        // Row-level cached values are computed again for each row.
        if (Context) ++Context->RecordsRead;
        ++RecordsRead;
        // A condition that comes out unknown, as a comparison with NULL does, excludes the row
        // just as false does. The whole condition is tested even inside a key range, so the range
        // may hold rows that fail its other parts.
        if (FCondExpWhere && FCondExpWhere->AsBoolean(Context) != tsbTrue) continue;
        ids.push_back(FT->GetCurrentRecordID());
    }
    // Leaves the index chosen for the search before the second phase fetches rows by ID.
    FT->SetIndex(u"");
    return ids;
}

// Tries to replace the full read by an index range taken from one equality in the WHERE condition.
// True means that index and range are set; false means that the caller has to read everything.
bool TqmSqlSearchedStatement::NarrowToKey(TqmSqlContext* Context)
{
    // The terms are joined by OR and the factors in a term by AND. With Id = 5 AND Name = 'x' each
    // match has Id 5, so its range is enough. With Id = 5 OR Name = 'x' there are two terms, and
    // matches may lie outside that range.
    if (!FCondExpWhere || FCondExpWhere->CondTermList.Count() != 1) return false;
    TqmSqlCondTerm* term = FCondExpWhere->CondTermList.Get(0);
    for (int32_t i = 0; i < term->CondFactorCount(); ++i)
    {
        TqmSqlFieldProxy* field = nullptr;
        TqmSqlRelOp op = roNone;
        TqmSqlNode* argument = nullptr;
        bool sameCase = false, isNullTest = false;
        // Only an equality between a field of the target and some other expression can give a
        // single key; a failed factor just leads to the next one.
        if (!term->GetCondFactor(i)->IsRelationTo(Context, FT, field, op, argument, sameCase, isNullTest,
                                                  false) ||
            op != roEQ || isNullTest || !field)
            continue;
        // Integer keys only: a key made from the value matches exactly the rows the comparison accepts,
        // where floating-point tolerance, decimals or a collation could leave a match outside the range.
        if (!cIntegerKeyTypes.Contains(field->GetType())) continue;
        auto* value = dynamic_cast<TqmSqlSimpleExpression*>(argument);
        // The value is computed once and used for the whole search, so it must not change from row
        // to row.
        if (!value || !value->IsDeterministic(Context, false)) continue;
        std::vector<std::u16string> indexes;
        if (FT->IndexesOnField(field, false, false, false, indexes) == 0) continue;
        try
        {
            const Variant key = value->GetValue(Context);
            // NULL cannot serve as the key of an equality, so this factor is passed over.
            if (key.IsNull()) continue;
            // The index has to be chosen before the range, because the range applies to the
            // current index.
            FT->SetIndex(indexes.front());
            FT->SetRange1(key);
            return true;
        }
        catch (...)
        {
            // A value the key cannot hold: the whole table is read and compared instead.
            FT->SetIndex(u"");
        }
    }
    return false;
}

// Compares with the table name in the FROM item, so it works on an unbound statement too.
bool TqmSqlSearchedStatement::TargetRefersTo(const std::u16string& aTableName)
{
    return FTableRef && SqlSameText(FTableRef->FTablename.Get(), aTableName);
}

TqmSqlUPDATE::~TqmSqlUPDATE()
{
    StopWatching();
    try
    {
        // Comes before the nodes are freed, because unbinding visits the SET list and the
        // condition. What it throws must not leave the destructor.
        Unbind();
    }
    catch (...)
    {
    }
    FreeNode(FTableRef);
    FreeNode(FUpdateList);
    FreeNode(FCondExpWhere);
}

void TqmSqlUPDATE::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlUPDATE>(Source);
    // A bound statement's SET items hold fields of an open table, and freeing the list below would
    // leave the column list pointing at freed items.
    if (Bound) throw EAssertionFailed(u"A bound UPDATE was assigned to");
    FreeNode(FTableRef);
    FreeNode(FUpdateList);
    FreeNode(FCondExpWhere);
    FTableRef = CloneChild(source.FTableRef, this);
    FUpdateList = CloneChild(source.FUpdateList, this);
    FCondExpWhere = CloneChild(source.FCondExpWhere, this);
}

bool TqmSqlUPDATE::Equals(TqmSqlNode* ANode)
{
    auto* other = SameClass<TqmSqlUPDATE>(*this, ANode);
    return other && NodesIdentical(FTableRef, other->FTableRef) &&
           NodesIdentical(FUpdateList, other->FUpdateList) &&
           NodesIdentical(FCondExpWhere, other->FCondExpWhere);
}

std::u16string TqmSqlUPDATE::ToString()
{
    // The FROM item and the SET list must exist here; only the WHERE condition may be missing.
    std::u16string text = u"UPDATE " + FTableRef->ToString() + u" SET " + FUpdateList->ToString();
    if (FCondExpWhere) text += u" WHERE " + FCondExpWhere->ToString();
    return text;
}

void TqmSqlUPDATE::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FTableRef, Callback, UserData, IncludeNested);
    TraverseChild(FUpdateList, Callback, UserData, IncludeNested);
    TraverseChild(FCondExpWhere, Callback, UserData, IncludeNested);
}

// Opens the target, ties the SET items to its fields and then binds the expressions. The order
// matters, since BindColumn refuses to work before the table is open.
void TqmSqlUPDATE::Bind(bool Prebinding, TqmSqlContext* Context)
{
    if (Prebinding) return;
    BindFrame(
        [&]
        {
            if (!FUpdateList) throw EAssertionFailed(u"An UPDATE has a SET list");
            // Clears field pointers from an earlier bind before OpenTarget frees the table they
            // belong to.
            FUpdateList->Unbind();
            OpenTarget();
            TqmColumnList& columns = Columns();
            columns.Clear();
            // The items enter the column list as infos, which the loop below casts back. In an
            // INSERT the info ends up being the field instead.
            for (int32_t i = 0; i < FUpdateList->Count(); ++i)
                FUpdateList->GetUpdateItem(i)->AddColumnDef(*this);
            if (columns.Count() == 0) throw EAssertionFailed(u"An UPDATE sets a column");
            for (int32_t i = 0; i < columns.Count(); ++i)
            {
                TqmColumn* column = columns.GetColumn(i);
                TqmSqlFieldProxy* field = FT->FieldByName(column->Name());
                if (!field)
                {
                    if (column->HasLocation()) RaiseUnknownColumnToken(column->Token());
                    RaiseUnknownQualifiedColumn(qmSqlTargetSqlName(*FTableRef), column->Name());
                }
                auto* item = static_cast<TqmSqlUpdateItem*>(column->Info());
                item->F = field;
                // The expression is matched to the type of the column that will receive it.
                if (item->FSimplex) item->FSimplex->MatchType(Context, field->GetType());
            }
            if (FCondExpWhere) FCondExpWhere->MatchType(Context, qmtBoolean);
        },
        [&]
        {
            if (FUpdateList) FUpdateList->Unbind();
        });
}

// The SET items drop their fields first, and only then is the table released.
void TqmSqlUPDATE::Unbind()
{
    TqmSqlNodeUse use(*this);
    if (FUpdateList) FUpdateList->Unbind();
    ReleaseTarget();
    if (FCondExpWhere) FCondExpWhere->Unbind();
    Columns().Clear();
    Bound = false;
}

// Works in up to three steps: find the matching rows, compute the SET values beforehand if they
// read the target table, then fetch, change and write row by row. The whole runs inside
// RunOnTarget's transaction.
uint32_t TqmSqlUPDATE::Execute(TqmSqlContext* Context, bool&, TqmAbstractCursor*& aCursor,
                               int32_t& RecordsRead, int32_t& RowsAffected)
{
    CheckProcessing(u"UPDATE not supported in no processing mode");
    TqmSqlNodeUse use(*this);
    qmFreeAndNil(aCursor);
    if (!Bound) Bind(false, Context);
    return RunOnTarget(RowsAffected,
                       [&]
                       {
                           FUpdateList->CheckTypes(Context);
                           FRowsAffected = 0;
                           const std::vector<int64_t> ids = QualifyingRows(Context, RecordsRead);
                           // A SET value that reads the target table itself (a subquery over it) sees
                           // the table as it was before the statement: such values are all computed
                           // before the first row changes.
                           std::vector<Variant> early;
                           const size_t items = size_t(FUpdateList->Count());
                           // The test covers subqueries only. Without one that names the target,
                           // the values are computed row by row in the last loop, which saves
                           // holding them all in memory.
                           if (FTableRef && SubqueryRefersTo(*FUpdateList, FTableRef->FTablename.Get()))
                           {
                               early.reserve(ids.size() * items);
                               for (size_t i = 0; i < ids.size(); ++i)
                               {
                                   if (i % cUpdateTimeoutInterval == 0) qmCheckTimeout();
                                   // Read without a lock, as nothing is changed yet; the write
                                   // lock is taken when the row's turn comes.
                                   if (const uint32_t code = FT->GetRecordByID(ids[i], qmltNoLock))
                                   {
                                       if (code != qmKeyDeletedErrorCode) return code;
                                       // A row deleted meanwhile still gets its places, filled
                                       // with nothing. With 2 items the values of ids[3] must
                                       // start at 6, whether or not ids[1] is still there.
                                       early.resize(early.size() + items);
                                       continue;
                                   }
                                   if (Context) ++Context->RecordsRead;
                                   FUpdateList->CalcNewValues(Context, early);
                               }
                           }
                           uint32_t result = 0;
                           for (size_t i = 0; i < ids.size() && result == 0; ++i)
                           {
                               // Checked at rows 0, 128, 256 and so on, so a long statement ends
                               // soon after its deadline without a test for each row.
                               if (i % cUpdateTimeoutInterval == 0) qmCheckTimeout();
                               result = FT->GetRecordByID(ids[i], qmltWriteLock);
                               // A row deleted since the first phase is no longer there to change.
                               if (result == qmKeyDeletedErrorCode)
                               {
                                   result = 0;
                                   continue;
                               }
                               if (result != 0) break;
                               if (Context) ++Context->RecordsRead;
                               // Has to come before Update, which overwrites the fields. The
                               // result is not needed, as WriteUpdatedRow takes the copy from
                               // fOldRow.
                               KeepOldRow(tiUpdate);
                               result =
                                   FUpdateList->Update(Context, early.empty() ? nullptr : &early[i * items]);
                               if (result == 0) ++FRowsAffected;
                           }
                           // A failed statement reports no rows, because the ones already changed
                           // are rolled back.
                           RowsAffected = result == 0 ? FRowsAffected : 0;
                           return result;
                       });
}

// Called by the SET list once the new values are in the record buffer. The old row is the copy
// Execute made just before; without UPDATE triggers there is none, and null is passed.
uint32_t TqmSqlUPDATE::WriteUpdatedRow()
{
    uint8_t* old = fTriggers && fTriggers->Any(tiUpdate) ? fOldRow.data() : nullptr;
    return WriteRow(tiUpdate, old, [&] { return FT->Update(); });
}

bool TqmSqlUPDATE::RefersTo(const std::u16string& aTableName)
{
    return TargetRefersTo(aTableName) || (FUpdateList && FUpdateList->RefersTo(aTableName)) ||
           (FCondExpWhere && FCondExpWhere->RefersTo(aTableName));
}

// A column counts when the SET list assigns it in the named table, or when a value or the
// condition reads it.
bool TqmSqlUPDATE::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    if (FUpdateList && TargetRefersTo(aTableName))
        for (int32_t i = 0; i < FUpdateList->Count(); ++i)
            if (SqlSameText(FUpdateList->GetUpdateItem(i)->ColumnName(), aColumnName)) return true;
    return (FUpdateList && FUpdateList->RefersTo2(aTableName, aColumnName)) ||
           (FCondExpWhere && FCondExpWhere->RefersTo2(aTableName, aColumnName));
}

// The SET list is reached only when the condition had nothing to simplify, so one call changes one
// of the two at most.
bool TqmSqlUPDATE::Simplify(TqmSqlContext* Context)
{
    return (FCondExpWhere && FCondExpWhere->Simplify(Context)) ||
           (FUpdateList && FUpdateList->Simplify(Context));
}

TqmSqlDELETE::~TqmSqlDELETE()
{
    StopWatching();
    try
    {
        // As in the UPDATE: unbound while the condition still exists, and without letting an
        // exception out of the destructor.
        Unbind();
    }
    catch (...)
    {
    }
    FreeNode(FTableRef);
    FreeNode(FCondExpWhere);
}

void TqmSqlDELETE::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlDELETE>(Source);
    // Refused because the open target and the bound condition belong to the parts that would be
    // replaced.
    if (Bound) throw EAssertionFailed(u"A bound DELETE was assigned to");
    FreeNode(FTableRef);
    FreeNode(FCondExpWhere);
    FTableRef = CloneChild(source.FTableRef, this);
    FCondExpWhere = CloneChild(source.FCondExpWhere, this);
}

bool TqmSqlDELETE::Equals(TqmSqlNode* ANode)
{
    auto* other = SameClass<TqmSqlDELETE>(*this, ANode);
    return other && NodesIdentical(FTableRef, other->FTableRef) &&
           NodesIdentical(FCondExpWhere, other->FCondExpWhere);
}

std::u16string TqmSqlDELETE::ToString()
{
    // The FROM item is required, the condition is not; without one the statement stands for all
    // rows.
    std::u16string text = u"DELETE FROM " + FTableRef->ToString() + u" ";
    if (FCondExpWhere) text += u" WHERE " + FCondExpWhere->ToString();
    return text;
}

void TqmSqlDELETE::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FTableRef, Callback, UserData, IncludeNested);
    TraverseChild(FCondExpWhere, Callback, UserData, IncludeNested);
}

// Needs no undo step: apart from the target, which BindFrame releases itself, no field pointers
// are kept by the statement.
void TqmSqlDELETE::Bind(bool Prebinding, TqmSqlContext* Context)
{
    if (Prebinding) return;
    BindFrame(
        [&]
        {
            OpenTarget();
            if (FCondExpWhere) FCondExpWhere->MatchType(Context, qmtBoolean);
        });
}

// There is no column list to clear here, since a DELETE names no target columns.
void TqmSqlDELETE::Unbind()
{
    TqmSqlNodeUse use(*this);
    ReleaseTarget();
    if (FCondExpWhere) FCondExpWhere->Unbind();
    Bound = false;
}

// Finds the rows first and then deletes them by ID, inside RunOnTarget's transaction. Without a
// WHERE condition every row qualifies.
uint32_t TqmSqlDELETE::Execute(TqmSqlContext* Context, bool&, TqmAbstractCursor*&, int32_t& RecordsRead,
                               int32_t& RowsAffected)
{
    CheckProcessing(u"DELETE FROM not supported in no processing mode");
    TqmSqlNodeUse use(*this);
    if (!Bound) Bind(false, Context);
    return RunOnTarget(RowsAffected,
                       [&]
                       {
                           RowsAffected = 0;
                           const std::vector<int64_t> ids = QualifyingRows(Context, RecordsRead);
                           for (int64_t id : ids)
                           {
                               uint32_t result = FT->GetRecordByID(id, qmltWriteLock);
                               // The row went away after the first phase, for instance through a
                               // trigger of an earlier row; it is passed over and not counted.
                               if (result == qmKeyDeletedErrorCode) continue;
                               if (result == 0)
                               {
                                   // The copy is made while the row still exists. It is all the
                                   // triggers get, since WriteRow passes no new row for a delete.
                                   uint8_t* old = KeepOldRow(tiDelete);
                                   result = WriteRow(tiDelete, old, [&] { return FT->Delete(); });
                               }
                               // The count so far need not be reset here, because the rollback in
                               // RunOnTarget sets it to 0.
                               if (result != 0) return result;
                               // The remainder is 1 and not 0, so the deadline is checked when 1,
                               // 101, 201 rows have been counted. A DELETE of a single row makes
                               // no check here.
                               if (RowsAffected % cDeleteTimeoutInterval == 1) qmCheckTimeout();
                               ++RowsAffected;
                           }
                           // The cast is needed because all returns of the lambda must have one
                           // type, and the other one returns uint32_t.
                           return uint32_t(0);
                       });
}

bool TqmSqlDELETE::RefersTo(const std::u16string& aTableName)
{
    return TargetRefersTo(aTableName) || (FCondExpWhere && FCondExpWhere->RefersTo(aTableName));
}

// The condition is the one place where a DELETE can name a column, so the target table alone does
// not count.
bool TqmSqlDELETE::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    return FCondExpWhere && FCondExpWhere->RefersTo2(aTableName, aColumnName);
}

bool TqmSqlDELETE::Simplify(TqmSqlContext* Context)
{
    return FCondExpWhere && FCondExpWhere->Simplify(Context);
}

// ---------------------------------------------------------------------------------------------------
// Explicit transactions

void TqmSqlBeginTransaction::Assign(TqmSqlNode& Source)
{
    fSnapshot = AssignSource<TqmSqlBeginTransaction>(Source).fSnapshot;
}

bool TqmSqlBeginTransaction::Equals(TqmSqlNode* ANode)
{
    auto* other = SameClass<TqmSqlBeginTransaction>(*this, ANode);
    return other && other->fSnapshot == fSnapshot;
}

// Opens a transaction that stays open after the statement, unlike the ones RunOnTarget starts and
// ends by itself.
uint32_t TqmSqlBeginTransaction::Execute(TqmSqlContext*, bool&, TqmAbstractCursor*&, int32_t&, int32_t&)
{
    TqmSqlDatabaseProxy& database = StatementDatabase(*this);
    if (database.ExplicitTransInProgress())
        throw EqmInternalSQLException(
            u"Explicit transaction already in progress - nested transactions are not supported");
    const uint32_t result = database.StartTransaction(fSnapshot, false, false);
    // Marked only after a successful start; otherwise a later COMMIT would try to end a
    // transaction that does not exist.
    if (result == 0) database.SetExplicitTransInProgress(true);
    return result;
}

uint32_t TqmSqlCommitTransaction::Execute(TqmSqlContext*, bool&, TqmAbstractCursor*&, int32_t&, int32_t&)
{
    if (qmSqlNoProcessingDepth() > 0)
        throw EqmInternalSQLException(u"COMMIT not supported in no processing mode");
    TqmSqlDatabaseProxy& database = StatementDatabase(*this);
    // COMMIT ends only a transaction opened by an explicit start; without one it is an error and
    // not a silent success.
    if (!database.ExplicitTransInProgress()) throw EqmInternalSQLException(cNoExplicitTransaction);
    database.Commit();
    // Cleared after the commit has gone through. If Commit throws, the mark stays and a ROLLBACK
    // is still accepted.
    database.SetExplicitTransInProgress(false);
    return 0;
}

uint32_t TqmSqlRollbackTransaction::Execute(TqmSqlContext*, bool&, TqmAbstractCursor*&, int32_t&, int32_t&)
{
    TqmSqlDatabaseProxy& database = StatementDatabase(*this);
    if (!database.ExplicitTransInProgress()) throw EqmInternalSQLException(cNoExplicitTransaction);
    database.AbortTransaction();
    // Cleared last for the same reason as in COMMIT: a rollback that throws leaves the transaction
    // marked as open.
    database.SetExplicitTransInProgress(false);
    return 0;
}

} // namespace qm
