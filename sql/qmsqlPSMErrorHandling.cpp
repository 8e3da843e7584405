/*
 * Implements the node operations and the execution of ASSERT TABLE, SIGNAL and TRY. Each node can
 * be copied, compared, turned into text and streamed, and the TRY passes searches, simplifying and
 * unbinding on to its protected block and catch blocks. A failed ASSERT and a SIGNAL both leave
 * Execute as exceptions; a surrounding TRY catches them, records code and message in the context
 * and only then evaluates its conditions against that context. The special SIGNAL error code links
 * the two sides, since it tells the TRY which form of the message to record. Loading and saving
 * must keep the same field order in each class.
 */
#include "sql/qmsqlPSMErrorHandling.h"

#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlBaseStreaming.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpTypes.h"
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlProxiesField.h"
#include "sql/qmsqlProxiesTable.h"
#include "sql/qmsqlTest.h"
#include "storage/qmsrTimeoutHandling.h"

#include <memory>

namespace qm
{

QM_SQL_NODE_CLASS_INFO(TqmSqlAssertion, TqmSqlRootNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlTHROW, TqmSqlRootNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlCatchBlock, TqmSqlNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlTRY, TqmSqlRootNode)

// ---------------------------------------------------------------------------------------------------
// ASSERT

void TqmSqlAssertion::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlAssertion>(Source);
    FTableName1.Set(source.FTableName1.Get());
    FTableName2.Set(source.FTableName2.Get());
    FIgnoreOrder = source.FIgnoreOrder;
}

bool TqmSqlAssertion::Equals(TqmSqlNode* ANode)
{
    // The cast gives nil for nil or another node class, which then counts as unequal. The sides
    // are compared in place, so an assertion of a against b does not equal one of b against a.
    auto* other = dynamic_cast<TqmSqlAssertion*>(ANode);
    return other && SqlSameText(FTableName1.Get(), other->FTableName1.Get()) &&
           SqlSameText(FTableName2.Get(), other->FTableName2.Get()) && FIgnoreOrder == other->FIgnoreOrder;
}

std::u16string TqmSqlAssertion::ToString()
{
    return u"ASSERT TABLE " + FTableName1.Get() + u" = " + FTableName2.Get() +
           (FIgnoreOrder ? u" IGNORE ORDER" : u"");
}

void TqmSqlAssertion::LoadFromStream(TqmSqlPSMReader& Stream)
{
    FTableName1.Set(Stream.ReadLString());
    FTableName2.Set(Stream.ReadLString());
    FIgnoreOrder = Stream.ReadBool();
}

void TqmSqlAssertion::SaveToStream(TqmSqlPSMWriter& Stream)
{
    // LoadFromStream reads these values by position alone, so a change of order or type here needs
    // the same change there.
    Stream.WriteLString(FTableName1.Get());
    Stream.WriteLString(FTableName2.Get());
    Stream.WriteBool(FIgnoreOrder);
}

// ---------------------------------------------------------------------------------------------------
// SIGNAL

TqmSqlTHROW::~TqmSqlTHROW()
{
    FreeNode(FExceptionTextExp);
}

void TqmSqlTHROW::Assign(TqmSqlNode& Source)
{
    // The clone is complete before ReplaceChild is entered, so the old expression is still there
    // while the source is being copied.
    ReplaceChild(FExceptionTextExp, CloneChild(AssignSource<TqmSqlTHROW>(Source).FExceptionTextExp, this));
}

bool TqmSqlTHROW::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlTHROW*>(ANode);
    return other && NodesIdentical(FExceptionTextExp, other->FExceptionTextExp);
}

std::u16string TqmSqlTHROW::ToString()
{
    return u"SIGNAL " + ChildText(FExceptionTextExp);
}

void TqmSqlTHROW::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FExceptionTextExp, Callback, UserData, IncludeNested);
}

void TqmSqlTHROW::LoadFromStream(TqmSqlPSMReader& Stream)
{
    ReplaceChild(FExceptionTextExp, Stream.ReadNodeOf<TqmSqlSimpleExpression>(this));
}

void TqmSqlTHROW::SaveToStream(TqmSqlPSMWriter& Stream)
{
    // The loader reads a required node with no marker for a missing one, so an incomplete SIGNAL
    // is refused before anything is written.
    if (!FExceptionTextExp) throw EAssertionFailed(u"A SIGNAL without its expression cannot be streamed");
    Stream.WriteNode(*FExceptionTextExp);
}

// ---------------------------------------------------------------------------------------------------
// CATCH

TqmSqlCatchBlock::~TqmSqlCatchBlock()
{
    FreeNode(FHandler);
    FreeNode(FCatchPhrase);
}

void TqmSqlCatchBlock::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlCatchBlock>(Source);
    ReplaceChild(FCatchPhrase, CloneChild(source.FCatchPhrase, this));
    ReplaceChild(FHandler, CloneChild(source.FHandler, this));
}

bool TqmSqlCatchBlock::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlCatchBlock*>(ANode);
    return other && NodesIdentical(FCatchPhrase, other->FCatchPhrase) &&
           NodesIdentical(FHandler, other->FHandler);
}

std::u16string TqmSqlCatchBlock::ToString()
{
    // Without a handler the single space keeps the condition apart from the END that
    // TqmSqlTRY::ToString appends directly.
    return u" CATCH" + ChildText(FCatchPhrase) +
           (FHandler ? u" " + FHandler->ToString() : std::u16string(u" "));
}

void TqmSqlCatchBlock::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FCatchPhrase, Callback, UserData, IncludeNested);
    TraverseChild(FHandler, Callback, UserData, IncludeNested);
}

void TqmSqlCatchBlock::LoadFromStream(TqmSqlPSMReader& Stream)
{
    ReplaceChild(FCatchPhrase, Stream.ReadNodeOf<TqmSqlCondExp>(this));
    // The handler is read as optional, matching WriteNodeOpt in SaveToStream; the condition before
    // it is required.
    ReplaceChild(FHandler, ReadChildOpt<TqmSqlStatementBlock>(Stream, this));
}

void TqmSqlCatchBlock::SaveToStream(TqmSqlPSMWriter& Stream)
{
    if (!FCatchPhrase) throw EAssertionFailed(u"A CATCH without its condition cannot be streamed");
    Stream.WriteNode(*FCatchPhrase);
    Stream.WriteNodeOpt(FHandler);
}

// ---------------------------------------------------------------------------------------------------
// TRY

TqmSqlTRY::~TqmSqlTRY()
{
    CatchBlocks.Clear();
    FreeNode(FProtectedBlock);
}

void TqmSqlTRY::Assign(TqmSqlNode& Source)
{
    // The source must be another node: this node's own children are released before the source's
    // are cloned. The clones get this node as their parent.
    auto& source = AssignSource<TqmSqlTRY>(Source);
    CatchBlocks.Clear();
    FreeNode(FProtectedBlock);
    CatchBlocks.CloneFrom(source.CatchBlocks, this);
    FProtectedBlock = CloneChild(source.FProtectedBlock, this);
}

bool TqmSqlTRY::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlTRY*>(ANode);
    return other && NodesIdentical(FProtectedBlock, other->FProtectedBlock) &&
           CatchBlocks.EqualTo(other->CatchBlocks);
}

std::u16string TqmSqlTRY::ToString()
{
    // No separators are added between the parts here, so each catch block has to bring its own
    // spacing.
    std::u16string text = u"TRY " + ChildText(FProtectedBlock);
    for (TqmSqlCatchBlock* block : CatchBlocks)
        text += block->ToString();
    return text + u"END";
}

void TqmSqlTRY::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FProtectedBlock, Callback, UserData, IncludeNested);
    CatchBlocks.Traverse(Callback, UserData, IncludeNested);
}

void TqmSqlTRY::LoadFromStream(TqmSqlPSMReader& Stream)
{
    ReplaceChild(FProtectedBlock, Stream.ReadNodeOf<TqmSqlStatementBlock>(this));
    CatchBlocks.Load(Stream, this);
}

void TqmSqlTRY::SaveToStream(TqmSqlPSMWriter& Stream)
{
    if (!FProtectedBlock) throw EAssertionFailed(u"A TRY without its block cannot be streamed");
    Stream.WriteNode(*FProtectedBlock);
    CatchBlocks.Save(Stream);
}

// ---------------------------------------------------------------------------------------------------
// Running ASSERT

namespace
{

// A table proxy of the assertion, freed (its owner cleared first) on every exit.
struct TAssertTableFree
{
    void operator()(TqmSqlTableProxy* aTable) const
    {
        aTable->SetOwner(nullptr);
        qmFree(aTable);
    }
};
using TAssertTable = std::unique_ptr<TqmSqlTableProxy, TAssertTableFree>;

std::u16string AssertValueText(const Variant& aValue)
{
    // The text only serves the mismatch message. A value that cannot be converted becomes a
    // placeholder, because an exception from here would hide the difference being reported.
    if (aValue.IsNull()) return u"<null>";
    try
    {
        return aValue.AsString();
    }
    catch (...)
    {
        return u"<cannot convert to string>";
    }
}

} // namespace

// Nothing to bind: the tables are looked up by name each time Execute runs.
void TqmSqlAssertion::Bind(bool, TqmSqlContext*) {}

uint32_t TqmSqlAssertion::Execute(TqmSqlContext* Context, bool&, TqmAbstractCursor*&, int32_t&, int32_t&)
{
    // The node's own database comes first, and the context's is the fallback for a node that has
    // none.
    TqmSqlDatabaseProxy* database = Database();
    if (!database && Context) database = Context->DatabaseProxy();
    if (!database) throw EAssertionFailed(u"ASSERT TABLE runs without a database");
    const std::u16string name1 = FTableName1.Get();
    const std::u16string name2 = FTableName2.Get();
    // Each table is owned from the moment it is opened, so a failure to open the second still
    // frees the first.
    auto open = [&](const std::u16string& aName)
    {
        TAssertTable table(database->TableByName(this, u"", aName, u"", somReadOnly, false, u""));
        if (!table) RaiseCannotOpenTable(aName, u"");
        return table;
    };
    TAssertTable table1 = open(name1);
    TAssertTable table2 = open(name2);
    // This must precede the loops below, which index both tables by the column count of the first.
    if (table1->FieldCount() != table2->FieldCount()) throw EqmSqlTestException(u"Column counts differ");
    for (int32_t i = 0; i < table1->FieldCount(); ++i)
    {
        TqmSqlFieldProxy* field1 = table1->FieldC(i);
        TqmSqlFieldProxy* field2 = table2->FieldC(i);
        // Names are compared with !=, not with SqlSameText as table names are elsewhere. The
        // number in these messages counts from 0, so a difference in the first column reads
        // "column #0".
        if (field1->Name() != field2->Name())
            throw EqmSqlTestException(u"The names of column #%d differs (%s <> %s)",
                                      {i, field1->Name(), field2->Name()});
        if (field1->GetType() != field2->GetType())
            throw EqmSqlTestException(u"The type of column #%d (%s) differs", {i, field1->Name()});
        if (field1->GetSize() != field2->GetSize())
            throw EqmSqlTestException(u"The size of column #%d (%s) differs", {i, field1->Name()});
    }
    if (FIgnoreOrder)
    {
        // The copy is made from the open table before reset frees that table. Sorting both sides
        // on all fields lines up equal rows: 1, 2 against 2, 1 passes here but fails at row 1
        // without IGNORE ORDER. It follows the column checks, so both copies are sorted over
        // matching columns.
        table1.reset(table1->CopySortedOnAllFields(this));
        table2.reset(table2->CopySortedOnAllFields(this));
    }
    int64_t rows1 = 0;
    int64_t rows2 = 0;
    bool has1 = table1->First();
    bool has2 = table2->First();
    // Runs until both tables are exhausted, not just the shorter one, so the row count message can
    // give full totals. With 2 and 3 rows the third pass only counts, ending at rows1 = 2 and
    // rows2 = 3. A differing value in a shared row is reported before any difference in row count.
    while (has1 || has2)
    {
        // Checked once per row, so a long comparison can still be ended by the timeout.
        qmCheckTimeout();
        if (has1) ++rows1;
        if (has2) ++rows2;
        if (has1 && has2)
            for (int32_t i = 0; i < table1->FieldCount(); ++i)
            {
                TqmSqlFieldProxy* field1 = table1->FieldC(i);
                TqmSqlFieldProxy* field2 = table2->FieldC(i);
                const Variant value1 = field1->GetValue(Context);
                const Variant value2 = field2->GetValue(Context);
                // Two NULLs match here, unlike in an SQL comparison. A NULL against a value makes
                // equal false without reaching VariantRelationHolds.
                if (value1.IsNull() && value2.IsNull()) continue;
                bool equal = !value1.IsNull() && !value2.IsNull() &&
                             VariantRelationHolds(roEQ, value1, value2, field1->GetLocaleDesc(),
                                                  field2->GetLocaleDesc(), field1->GetDecimals() != 0,
                                                  field2->GetDecimals() != 0, false);
                if (!equal)
                    throw EqmSqlTestException(
                        u"Value of field %d (%s) differs in row %d (%s vs %s)",
                        {i, field1->Name(), rows1, AssertValueText(value1), AssertValueText(value2)});
            }
        // A table that has reached its end is not advanced again; its flag stays false while the
        // other is counted out.
        if (has1) has1 = table1->Next();
        if (has2) has2 = table2->Next();
    }
    if (rows1 != rows2)
        throw EqmSqlTestException(u"Number of rows differ. Table %s has %d rows whereas table %s has %d rows",
                                  {name1, rows1, name2, rows2});
    return 0;
}

bool TqmSqlAssertion::RefersTo(const std::u16string& aTableName)
{
    return SqlSameText(FTableName1.Get(), aTableName) || SqlSameText(FTableName2.Get(), aTableName);
}

bool TqmSqlAssertion::RefersTo2(const std::u16string&, const std::u16string&)
{
    return false;
}

bool TqmSqlAssertion::Simplify(TqmSqlContext*)
{
    return false;
}

void TqmSqlAssertion::Unbind() {}

// ---------------------------------------------------------------------------------------------------
// Running SIGNAL

void TqmSqlTHROW::Bind(bool, TqmSqlContext*) {}

uint32_t TqmSqlTHROW::Execute(TqmSqlContext* Context, bool&, TqmAbstractCursor*&, int32_t&, int32_t&)
{
    // Execute never returns normally: it either fails here, fails while evaluating the expression,
    // or raises the signal. A NULL value raises it with an empty text.
    if (!FExceptionTextExp) throw EAssertionFailed(u"A SIGNAL has no expression");
    const Variant value = FExceptionTextExp->GetValue(Context);
    throw EqmSqlSignalException(qmSqlSignalErrorCode, value.IsNull() ? std::u16string() : value.AsString());
}

bool TqmSqlTHROW::RefersTo(const std::u16string&)
{
    return false;
}

bool TqmSqlTHROW::RefersTo2(const std::u16string&, const std::u16string&)
{
    return false;
}

bool TqmSqlTHROW::Simplify(TqmSqlContext* Context)
{
    return FExceptionTextExp && FExceptionTextExp->Simplify(Context);
}

void TqmSqlTHROW::Unbind()
{
    if (FExceptionTextExp) FExceptionTextExp->Unbind();
}

// ---------------------------------------------------------------------------------------------------
// Running TRY

void TqmSqlTRY::Bind(bool, TqmSqlContext* Context)
{
    // Only the types of the conditions are checked here. A catch block without a condition is
    // passed over, as it is in Execute.
    for (TqmSqlCatchBlock* block : CatchBlocks)
        if (block->FCatchPhrase && block->FCatchPhrase->GetType(Context) != qmtBoolean)
            throw EqmSqlTestException(u"CATCH phrases must be Boolean expressions");
}

uint32_t TqmSqlTRY::Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                            int32_t& RecordsRead, int32_t& RowsAffected)
{
    // Tested outside the try, because the catch clause below itself needs the context to record
    // the error.
    if (!Context) throw EAssertionFailed(u"A TRY runs without an execution context");
    try
    {
        uint32_t code = 0;
        {
            // The scope covers the protected block only. It ends before the code is tested, and
            // unwinding ends it when the block throws, so conditions and handlers run outside it.
            TqmSqlExecScopeRun run(*Context, estMainBlock);
            if (FProtectedBlock)
            {
                if (Database()) FProtectedBlock->SetDatabase(Database());
                code = FProtectedBlock->Execute(Context, aLiveResult, aCursor, RecordsRead, RowsAffected);
            }
        }
        // A failure reported by return code is raised inside the try, so it takes the same path
        // through the catch blocks as a thrown error.
        if (code != 0) throw EqmSqlTestException(int64_t(code));
        return 0;
    }
    catch (const Exception& e)
    {
        // An exception that is not an engine error is recorded with code 0 and its plain message.
        // Anything not derived from Exception bypasses this clause and the CATCH blocks.
        const auto* engineError = dynamic_cast<const EqmBaseException*>(&e);
        // A signal is recorded with its processed text instead of Message(). Either way the
        // context is filled before the loop, since the conditions may read the error code and
        // message from it.
        if (engineError && engineError->ErrorCode() == qmSqlSignalErrorCode)
            Context->SetException(qmSqlSignalErrorCode, engineError->ProcessedErrorString());
        else
            Context->SetException(engineError ? engineError->ErrorCode() : 0, e.Message());
        for (TqmSqlCatchBlock* block : CatchBlocks)
        {
            // Only a definite True selects a block. With conditions giving False, Unknown and True
            // in that order, the third block is taken, and blocks after it are not evaluated.
            if (!block->FCatchPhrase || block->FCatchPhrase->AsBoolean(Context) != tsbTrue) continue;
            // A matching CATCH without statements swallows the error, and the TRY counts as
            // successful.
            if (!block->FHandler) return 0;
            TqmSqlExecScopeRun run(*Context, estMainBlock);
            if (Database()) block->FHandler->SetDatabase(Database());
            // The handler's code is returned as it is. An exception it throws leaves this TRY
            // without being offered to the remaining catch blocks, since the try part is already
            // over.
            return block->FHandler->Execute(Context, aLiveResult, aCursor, RecordsRead, RowsAffected);
        }
        // No condition held, so the original exception goes on with its type and text intact. The
        // error recorded in the context is not taken back here.
        throw;
    }
}

bool TqmSqlTRY::RefersTo(const std::u16string& aTableName)
{
    // A table counts as used if it appears in the protected block, in a condition or in a handler,
    // whether or not that handler would ever run.
    if (FProtectedBlock && FProtectedBlock->RefersTo(aTableName)) return true;
    for (TqmSqlCatchBlock* block : CatchBlocks)
        if ((block->FCatchPhrase && block->FCatchPhrase->RefersTo(aTableName)) ||
            (block->FHandler && block->FHandler->RefersTo(aTableName)))
            return true;
    return false;
}

bool TqmSqlTRY::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    if (FProtectedBlock && FProtectedBlock->RefersTo2(aTableName, aColumnName)) return true;
    for (TqmSqlCatchBlock* block : CatchBlocks)
        if ((block->FCatchPhrase && block->FCatchPhrase->RefersTo2(aTableName, aColumnName)) ||
            (block->FHandler && block->FHandler->RefersTo2(aTableName, aColumnName)))
            return true;
    return false;
}

bool TqmSqlTRY::Simplify(TqmSqlContext* Context)
{
    // Stops at the first part that reports a change, so later parts are not visited in that call.
    if (FProtectedBlock && FProtectedBlock->Simplify(Context)) return true;
    for (TqmSqlCatchBlock* block : CatchBlocks)
    {
        if (block->FHandler ? block->FHandler->Simplify(Context)
                            : (block->FCatchPhrase && block->FCatchPhrase->Simplify(Context)))
            return true;
    }
    return false;
}

void TqmSqlTRY::Unbind()
{
    // Unlike Simplify this has no early exit: the protected block, each handler and each condition
    // are unbound.
    if (FProtectedBlock) FProtectedBlock->Unbind();
    for (TqmSqlCatchBlock* block : CatchBlocks)
    {
        if (block->FHandler) block->FHandler->Unbind();
        if (block->FCatchPhrase) block->FCatchPhrase->Unbind();
    }
}

} // namespace qm
