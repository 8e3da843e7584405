/*
 * Runs, binds, simplifies and logs lists of SQL statements. A statement block owns its statements
 * and forwards most calls to them in order; its Execute lets the context's program counter pick
 * the next one and puts an ATOMIC block into a transaction. The script block at the top of a tree
 * adds parameters, switches and the log. Its own Execute applies the switches first, since they
 * can change the options it reads next, and then runs the statements in list order under the DDL
 * and transaction rules. A non-zero result code ends either run early.
 */
#include "sql/qmsqlBaseBlocks.h"

#include "foundation/qmllUtils.h"
#include "platform/Clock.h"
#include "platform/Format.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlBaseStreaming.h"
#include "storage/qmsrTimeoutHandling.h"
#include "sql/qmsqlProxiesDatabase.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qm
{

QM_SQL_NODE_CLASS_INFO(TqmSqlStatementBlock, TqmSqlRootNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlBlock, TqmSqlStatementBlock)

namespace
{

// A count and not a flag, so that scripts running inside one another on the same thread each add
// and take back their own step.
thread_local int32_t tNoProcessingDepth = 0;

// TransactionGetLevel's answer when no user transaction is in progress.
constexpr uint32_t cNoUserTransaction = 10257;
// A statement whose Simplify never reaches a fixed point is a programming error, not a hang.
constexpr int32_t cMaxSimplifyPasses = 100000;
// The object of an #F switch that is on.
char gFeatureOn;

} // namespace

// Hands out a reference so that TqmSqlBlock::Execute can step the calling thread's counter up and
// down; each step up needs its step down on every way out.
int32_t& qmSqlNoProcessingDepth()
{
    return tNoProcessingDepth;
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlStatementBlock

TqmSqlStatementBlock::~TqmSqlStatementBlock()
{
    // Must happen here, while the base part still has its Roots: each statement leaves the Roots
    // of its owner as it is destroyed.
    Clear();
}

// The block takes ownership, and Clear frees the statement later. Nil is ignored, so the list
// never holds a nil entry and the loops over it need no test.
void TqmSqlStatementBlock::AddStatement(TqmSqlRootNode* Statement)
{
    if (Statement) FStatementList.push_back(Statement);
}

void TqmSqlStatementBlock::Clear()
{
    // The list is emptied before the first statement is freed, so code reached from a destructor
    // never finds a freed statement in it.
    std::vector<TqmSqlRootNode*> statements = std::move(FStatementList);
    // A moved-from vector has no guaranteed content; this makes it empty for certain.
    FStatementList.clear();
    for (TqmSqlRootNode*& statement : statements)
        FreeNode(statement);
}

void TqmSqlStatementBlock::SetDatabase(TqmSqlDatabaseProxy* aDatabase)
{
    TqmSqlRootNode::SetDatabase(aDatabase);
    // The statements registered with this block got it above. Passing it to them again would double
    // the work at every level of nested blocks, and the routines a CALL keeps loaded nest forty deep.
    // Sorted, so that a script of thousands of statements stays linear-logarithmic.
    std::vector<TqmSqlRootNode*> roots = Roots();
    // binary_search needs sorted input, and sorting a copy leaves the order of Roots itself alone.
    // Only listed statements that are not registered with this block are passed the database
    // below.
    std::sort(roots.begin(), roots.end());
    for (TqmSqlRootNode* statement : FStatementList)
        if (!std::binary_search(roots.begin(), roots.end(), statement)) statement->SetDatabase(aDatabase);
}

void TqmSqlStatementBlock::Assign(TqmSqlNode& Source)
{
    // Raises for a source of another class before anything is cleared, so a refused Assign leaves
    // this block's statements as they were.
    auto& source = AssignSource<TqmSqlStatementBlock>(Source);
    TqmSqlRootNode::Assign(Source);
    Clear();
    for (TqmSqlRootNode* statement : source.FStatementList)
    {
        // Cloning under this block makes it the parent, so the copy registers here and not with
        // the source's owner.
        TqmSqlNode* clone = statement->Clone(this);
        auto* root = dynamic_cast<TqmSqlRootNode*>(clone);
        if (!root)
        {
            // The clone is not in the list yet, so nothing else would free it once the exception
            // leaves.
            FreeNode(clone);
            throw EAssertionFailed(u"The clone of a statement is no statement");
        }
        AddStatement(root);
    }
    FAtomic = source.FAtomic;
}

bool TqmSqlStatementBlock::Equals(TqmSqlNode* ANode)
{
    // The cast also answers nil for a nil ANode, which therefore counts as unequal. The size test
    // must come before the loop, which indexes both lists with one counter; the same statements in
    // another order are not equal.
    auto* other = dynamic_cast<TqmSqlStatementBlock*>(ANode);
    if (!other || other->FStatementList.size() != FStatementList.size()) return false;
    for (size_t i = 0; i < FStatementList.size(); ++i)
        if (!FStatementList[i]->Equals(other->FStatementList[i])) return false;
    return true;
}

std::u16string TqmSqlStatementBlock::ToString()
{
    std::u16string text;
    for (TqmSqlRootNode* statement : FStatementList)
        text += statement->ToString() + u"; ";
    return text;
}

void TqmSqlStatementBlock::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    // The block itself is reported before its statements, so a callback sees a parent ahead of its
    // children.
    Callback(this, UserData);
    for (TqmSqlRootNode* statement : FStatementList)
        statement->Traverse(Callback, UserData, IncludeNested);
}

void TqmSqlStatementBlock::LoadFromStream(TqmSqlPSMReader& Stream)
{
    // Loading replaces the content. The fields come in the order SaveToStream writes them: the
    // count, that many statement nodes, then the atomic flag; a change to one method needs the
    // same change in the other.
    Clear();
    for (int32_t count = Stream.ReadCount(qmSqlPSMMinNodeRecord); count > 0; --count)
        AddStatement(Stream.ReadNodeOf<TqmSqlRootNode>(this));
    FAtomic = Stream.ReadBool();
}

void TqmSqlStatementBlock::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteInt(int32_t(FStatementList.size()));
    for (TqmSqlRootNode* statement : FStatementList)
        Stream.WriteNode(*statement);
    Stream.WriteBool(FAtomic);
}

void TqmSqlStatementBlock::Bind(bool Prebinding, TqmSqlContext* Context)
{
    for (TqmSqlRootNode* statement : FStatementList)
        statement->Bind(Prebinding, Context);
}

void TqmSqlStatementBlock::Unbind()
{
    for (TqmSqlRootNode* statement : FStatementList)
        statement->Unbind();
}

bool TqmSqlStatementBlock::RefersTo(const std::u16string& aTableName)
{
    for (TqmSqlRootNode* statement : FStatementList)
        if (statement->RefersTo(aTableName)) return true;
    return false;
}

bool TqmSqlStatementBlock::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    for (TqmSqlRootNode* statement : FStatementList)
        if (statement->RefersTo2(aTableName, aColumnName)) return true;
    return false;
}

bool TqmSqlStatementBlock::Simplify(TqmSqlContext* Context)
{
    // Returns at the first statement that changed, keeping to one rewrite per call. If only the
    // second of three statements needs two rewrites, the calls answer True, True, False, and the
    // caller repeats until False.
    for (TqmSqlRootNode* statement : FStatementList)
        if (statement->Simplify(Context)) return true;
    return false;
}

TqmSqlDatabaseProxy* TqmSqlStatementBlock::TransactionProxy(TqmSqlContext* Context)
{
    // The block's own database goes before the context's. The answer may be nil, so callers test
    // it before use.
    if (TqmSqlDatabaseProxy* proxy = Database()) return proxy;
    return Context ? Context->DatabaseProxy() : nullptr;
}

// An ATOMIC block owns a transaction of its own, whether it is the main block of its run or nested: it
// is committed when every statement succeeded and rolled back when one failed, by an exception or by
// its result code.
uint32_t TqmSqlStatementBlock::Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                                       int32_t& RecordsRead, int32_t& RowsAffected)
{
    TqmSqlNodeUse use(*this);
    if (!Context) throw EAssertionFailed(u"A statement block runs without an execution context");
    // Asked before the TqmSqlExecScopeRun below is created: it tells whether another block is
    // already running in this context, which decides the scope type and the check at the end.
    bool nested = Context->HasExecScope();
    TqmSqlDatabaseProxy* proxy = TransactionProxy(Context);
    // Remembered so that the end of the run can tell a transaction begun inside this block from
    // one that was already open.
    bool explicitBefore = proxy && proxy->ExplicitTransInProgress();
    bool ownsTransaction = false;
    if (FAtomic)
    {
        if (!proxy) throw EAssertionFailed(u"An ATOMIC block runs without a database");
        if (explicitBefore)
            throw EqmInternalSQLException(
                u"Error on ATOMIC request. Explicit transaction already in progress - "
                u"nested transactions are not supported");
        // On failure the code goes straight back: no statement has run and ownsTransaction is
        // still False, so there is nothing to undo.
        if (uint32_t code = proxy->StartTransaction(false, true, false)) return code;
        // While this is set, an ATOMIC block nested in this one finds explicitBefore True and is
        // refused.
        proxy->SetExplicitTransInProgress(true);
        ownsTransaction = true;
    }
    // Ends the transaction only if this block started it. Both flags are cleared before Commit or
    // AbortTransaction, so neither still claims an open transaction if that call raises.
    auto endAtomic = [&](bool aCommit)
    {
        if (!ownsTransaction) return;
        ownsTransaction = false;
        proxy->SetExplicitTransInProgress(false);
        if (aCommit)
            proxy->Commit();
        else
            proxy->AbortTransaction();
    };

    uint32_t result = 0;
    try
    {
        // The scope lives only inside the try, so it is gone before the handler rolls back and
        // before the commit after it.
        TqmSqlExecScopeRun run(*Context, nested ? estBlock : estMainBlock);
        // PC is a 0-based index into the list and the context moves it, not a loop variable here.
        // With three statements the usable values are 0 to 2.
        Context->SetEndPC(int32_t(FStatementList.size()));
        Context->RowsAffected = 0;
        Context->RowsRead = 0;
        while (Context->Next())
        {
            qmCheckTimeout();
            // Cleared for each statement, so one that sets no counts does not pass on those of its
            // predecessor. After the loop the caller sees the counts of the last statement run.
            RecordsRead = 0;
            RowsAffected = 0;
            if (nested) Context->UpdateTime();
            result = FStatementList[size_t(Context->PC())]->Execute(Context, aLiveResult, aCursor,
                                                                    RecordsRead, RowsAffected);
            Context->RowsAffected = RowsAffected;
            Context->RowsRead = RecordsRead;
            if (result != 0) break;
        }
    }
    catch (...)
    {
        try
        {
            endAtomic(false);
        }
        catch (...)
        {
            // The statement's failure is the one to report.
        }
        // The inner handler has ended by now, so this rethrows the statement's exception and not
        // one from the rollback.
        throw;
    }
    endAtomic(result == 0);
    // An ATOMIC block has cleared the flag just above and passes. A nested plain block that ran
    // BEGIN TRANSACTION without an end has explicitBefore False and the flag now True, and raises.
    // The main block is exempt, as is a block entered with a transaction already open.
    if (nested && !explicitBefore && proxy && proxy->ExplicitTransInProgress())
        throw EqmInternalSQLException(
            u"A transaction started with BEGIN TRANSACTION must be explicitly committed or rolled back");
    return result;
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlLogList

int TqmSqlLogList::Add(const std::u16string& S)
{
    uint32_t now = GetTickCount();
    // Unsigned subtraction stays right when the tick counter wraps: from 4294967290 to 10 it gives
    // 16, shown as "[000016] ". The first line has no predecessor and shows 0.
    uint32_t elapsed = fAnyLine ? now - LastLog : 0;
    int index = TqmFastStringListIC::Add(Format(u"[%.6d] ", {int64_t(elapsed)}) + S);
    LastLog = now;
    fAnyLine = true;
    return index;
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlBlock

TqmSqlBlock::TqmSqlBlock(TqmSqlNode*) : TqmSqlStatementBlock(nullptr) {}

TqmSqlBlock::~TqmSqlBlock()
{
    // Frees the statements while this class's own members, such as the log and the parameter list,
    // still exist. The Clear in the base destructor comes after they are gone and finds an empty
    // list.
    Clear();
}

std::u16string TqmSqlBlock::ToString()
{
    // Unlike the base text there is no blank after the semicolon: two statements A and B give
    // "A;B;" here and "A; B; " in a nested block.
    std::u16string text;
    for (TqmSqlRootNode* statement : FStatementList)
        text += statement->ToString() + u";";
    return text;
}

void TqmSqlBlock::BindDatabase(TqmSqlDatabaseProxy* aDatabase,
                               TqmLocaleDescriptor* DefaultStringLiteralLocale)
{
    TqmSqlContext context(aDatabase, Now(), DefaultStringLiteralLocale);
    // Reset before the Bind loop because it is tested after it; a True left from an earlier bind
    // would start a simplification nobody needs.
    AnyViewsBound = false;
    SetDatabase(aDatabase);
    for (TqmSqlRootNode* statement : FStatementList)
        statement->Bind(true, &context);
    // Simplify already takes each statement to its fixed point, but it is repeated until a whole
    // pass changes nothing.
    if (AnyViewsBound)
        while (Simplify(&context))
        {
        }
}

bool TqmSqlBlock::Simplify(TqmSqlContext* Context)
{
    // Read once, so that the statement texts, which can be long, are built only when they will be
    // logged.
    bool verbose = GetVerboseLogging();
    bool changed = false;
    // Numbers the rewrites of the whole script for the log, while passes starts again for each
    // statement. Two rewrites of the first statement and one of the second are logged as loops 1,
    // 2 and 3.
    int32_t loop = 0;
    LogVerbose(u"");
    for (TqmSqlRootNode* statement : FStatementList)
    {
        if (!statement->AllowSimplification()) continue;
        if (verbose)
        {
            LogVerbose(u"");
            LogVerbose(u"Simplifying: " + statement->ToString() + u";");
        }
        int32_t passes = 0;
        while (statement->Simplify(Context))
        {
            // Exactly cMaxSimplifyPasses rewrites are still accepted; the next one raises.
            if (++passes > cMaxSimplifyPasses)
                throw EAssertionFailed(u"Simplifying a " + statement->ClassName() +
                                       u" never reaches a fixed point");
            ++loop;
            changed = true;
            if (verbose)
            {
                LogVerbose(u"Simplification Loop " + IntToStr(loop));
                LogVerbose(u"New form:" + statement->ToString() + u";");
                LogVerbose(u"");
            }
        }
        if (passes == 0)
        {
            LogVerbose(u"  no change");
            LogVerbose(u"");
        }
    }
    LogVerbose(u"");
    return changed;
}

// ---------------------------------------------------------------------------------------------------
// Parameters

void TqmSqlBlock::CheckParameterIndex(int32_t Index)
{
    // Indexes are 0-based: with two parameters 0 and 1 pass, while -1 and 2 raise.
    if (Index < 0 || Index >= ParmCount)
        throw EqmInternalSQLException(9986, u"Parameter %d is outside the %d parameters of the query",
                                      {Index, ParmCount});
}

void TqmSqlBlock::SetParameter(int32_t Index, const Variant& Value, TqmParamType,
                               TqmLocaleDescriptor* aLocale, TqmFieldType aFieldType)
{
    if (ParmCount == 0)
        throw EqmInternalSQLException(u"Error: Attempt to set parameter on non-parameterized query");
    CheckParameterIndex(Index);
    // Created at the first value and sized by the ParmCount of that moment, so the parser must
    // have counted all markers before a parameter is set.
    if (!FParmList) FParmList = MakeTypedVariantList(ParmCount);
    FParmList->SetValue(Index, Value, aLocale, aFieldType, 0);
}

Variant TqmSqlBlock::GetParameter(int32_t Index, TqmParamType)
{
    // Until a first SetParameter has created the list, a query with parameters gets this error
    // too.
    if (ParmCount == 0 || !FParmList)
        throw EqmInternalSQLException(u"Error: Attempt to get parameter on non-parameterized query");
    CheckParameterIndex(Index);
    return FParmList->GetValue(Index);
}

// ---------------------------------------------------------------------------------------------------
// Switches and logging

bool TqmSqlBlock::FeatureEnabled(const std::u16string& FeatureName, bool DefaultValue)
{
    // Three states: a name not in the list takes the caller's default, an entry with an object is
    // on, and an entry with nil is off. Only a setting that differs from the default is logged.
    int index = FFeatureSwitches.IndexOf(FeatureName);
    if (index < 0) return DefaultValue;
    bool enabled = FFeatureSwitches.Objects(index) != nullptr;
    if (enabled != DefaultValue)
        LogVerbose(u"Optional setting \"" + FeatureName + u"\" explicitly changed to " +
                   (enabled ? u"True" : u"False"));
    return enabled;
}

void TqmSqlBlock::SetFeatureSwitch(const std::u16string& aName, bool aOn)
{
    // Only whether the pointer is nil matters. Off is stored as an entry and not by removing the
    // name, because it must override a default of True. Setting a name again replaces its state.
    void* state = aOn ? &gFeatureOn : nullptr;
    int index = FFeatureSwitches.IndexOf(aName);
    if (index < 0)
        FFeatureSwitches.AddObject(aName, state);
    else
        FFeatureSwitches.SetObjects(index, state);
}

void TqmSqlBlock::AddSwitch(PTokenRecord aGroup, PTokenRecord aItem, PTokenRecord aValue)
{
    // The switch is only kept here; ApplySwitches carries them out in this order at the start of
    // every Execute.
    Switches.push_back(std::unique_ptr<TqmSqlCustomSwitch>(qmNew<TqmSqlCustomSwitch>(aGroup, aItem, aValue)));
}

void TqmSqlBlock::SetLogging(bool aValue)
{
    // Switching on a log that is already on keeps its lines. Switching it off drops them all.
    if (aValue == FLogging) return;
    FLogging = aValue;
    if (!aValue)
    {
        FLogList.reset();
        return;
    }
    // The flag and the list must both be in place before the version line, since LogNormal drops a
    // line when either is missing.
    FLogList = std::make_unique<TqmSqlLogList>();
    LogNormal(Format(u"Engine version: %5.4f %s", {qmEngineVersion / 10000.0, qmEngineBuildDescription}));
}

void TqmSqlBlock::SetVerboseLogging(bool aValue)
{
    FVerboseLogging = aValue;
    // Verbose logging needs the normal log, so switching it on switches that on too. Switching it
    // off leaves the normal log running.
    if (!aValue) return;
    SetLogging(true);
    LogNormal(u"Verbose=ON");
}

void TqmSqlBlock::LogNormal(const std::u16string& S)
{
    if (!FLogging || !FLogList) return;
    // Two blanks per level, so level 3 indents by six. An empty line becomes a single blank
    // whatever the level.
    FLogList->Add(S.empty() ? std::u16string(u" ") : std::u16string(size_t(2 * FIndentation), u' ') + S);
}

void TqmSqlBlock::LogVerbose(const std::u16string& S)
{
    if (FVerboseLogging) LogNormal(S);
}

void TqmSqlBlock::Outdent()
{
    // Stops at zero: a negative level would turn into a huge length when LogNormal converts it to
    // size_t.
    if (FIndentation > 0) --FIndentation;
}

// ---------------------------------------------------------------------------------------------------
// Filter and CHECK statements

TqmSqlRootNode& TqmSqlBlock::StandAloneStatement()
{
    // EvaluateWhere and EvaluateFirst make sense for a single statement only, so an empty script
    // raises just as one with several does.
    if (FStatementList.size() != 1) throw EqmInternalSQLException(u"Stand-alone SQL statement expected");
    return *FStatementList.front();
}

TqmSqlTriStateBool TqmSqlBlock::EvaluateWhere(TqmSqlContext* Context)
{
    return StandAloneStatement().EvaluateWhere(Context);
}

Variant TqmSqlBlock::EvaluateFirst(TqmSqlContext* Context)
{
    return StandAloneStatement().EvaluateFirst(Context);
}

bool TqmSqlBlock::WhereIsValidFilterStatement()
{
    // Answers False where StandAloneStatement would raise, so a caller can test any script without
    // handling an exception.
    return FStatementList.size() == 1 && FStatementList.front()->WhereIsValidFilterStatement();
}

void TqmSqlBlock::BindWhere(TqmSqlContext* aContext)
{
    if (!FStatementList.empty()) FStatementList.front()->BindWhere(aContext);
}

// ---------------------------------------------------------------------------------------------------
// Executing a script

namespace
{

// The #T value: milliseconds, or -1 for "leave the deadline alone".
int64_t ScriptTimeout(PTokenRecord aToken)
{
    std::u16string text = TokenRecordText(aToken);
    size_t position = !text.empty() && text[0] == u'-' ? 1 : 0;
    int64_t value = 0;
    // Rejects an empty text and a lone minus sign, neither of which has a digit.
    bool valid = position < text.size();
    for (size_t i = position; valid && i < text.size(); ++i)
    {
        // The limit is tested before the next digit is added, so value cannot overflow 64 bits
        // however long the text is. "4294967296" gets through the loop and is refused by the range
        // test below; one more digit already fails here.
        valid = text[i] >= u'0' && text[i] <= u'9' && value <= std::numeric_limits<uint32_t>::max();
        value = value * 10 + (text[i] - u'0');
    }
    if (position == 1) value = -value;
    // Accepts -1 and 0 to 4294967295; "-2" raises, and "-0" is 0.
    if (!valid || value < -1 || value > std::numeric_limits<uint32_t>::max())
        throw EqmInternalSQLException(u"Invalid script timeout: %s", {text});
    return value;
}

} // namespace

bool TqmSqlBlock::StatementOption(const std::u16string& aName, std::u16string& aValue)
{
    aValue.clear();
    // The option call answers 0 for success. Without a statement object the result is False and
    // aValue stays empty.
    return FOwnerStatement && FOwnerStatement->esoOptionGetEffective(aName, aValue) == 0;
}

void TqmSqlBlock::ApplySwitches()
{
    for (const std::unique_ptr<TqmSqlCustomSwitch>& option : Switches)
    {
        std::u16string group = TokenRecordText(option->FSwitchGroup);
        // Every branch below sets it or raises, so it needs no initial value. An unknown group
        // raises even when there is no statement object, because the test for a nil owner comes
        // later.
        IqmSqlOptionOwner* owner;
        if (qmCompareTextOrdinal(group, u"statement") == 0)
            owner = FOwnerStatement;
        else if (qmCompareTextOrdinal(group, u"database") == 0)
            owner = FOwnerStatement ? FOwnerStatement->OptionOwnerDatabase() : nullptr;
        else if (qmCompareTextOrdinal(group, u"transcontext") == 0)
            owner = FOwnerStatement ? FOwnerStatement->OptionOwnerTransContext() : nullptr;
        else if (qmCompareTextOrdinal(group, u"session") == 0)
            owner = FOwnerStatement ? FOwnerStatement->OptionOwnerSession() : nullptr;
        else
            throw EqmSqlException(8712, u"\"%s\" is not a valid option owner", {group});
        // A script prepared without a statement object has no owners to set options on.
        if (!owner) continue;
        std::u16string name = TokenRecordUnquoted(option->FSwitchName);
        // A switch written without a value clears the option instead of setting it to an empty
        // text.
        if (option->FSwitchValue)
            owner->esoOptionSet(name, TokenRecordUnquoted(option->FSwitchValue));
        else
            owner->esoOptionClear(name);
    }
}

int32_t TqmSqlBlock::InitialTransactionDepth(TqmSqlDatabaseProxy* proxy)
{
    uint32_t level = 0;
    // Only the returned code counts, not the level. Every code but cNoUserTransaction is taken as
    // one open transaction; without a proxy the depth is 0.
    return proxy && proxy->TransactionGetLevel(level) != cNoUserTransaction ? 1 : 0;
}

void TqmSqlBlock::CheckDdlInTransaction(int32_t aDepth)
{
    for (TqmSqlRootNode* statement : FStatementList)
    {
        // Tested before the statement's own step is added, as that step concerns only the
        // statements after it. From depth 0, BEGIN TRANSACTION followed by DDL raises, while BEGIN
        // TRANSACTION, COMMIT and then DDL passes, the depth going 0, 1, 0.
        if (aDepth > 0 && statement->IsDDLStatement())
            throw EqmInternalSQLException(u"DDL statements cannot execute while a transaction is active");
        aDepth += statement->ExplicitTransactionStep();
    }
}

uint32_t TqmSqlBlock::Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                              int32_t& RecordsRead, int32_t& RowsAffected)
{
    TqmSqlNodeUse use(*this);
    if (!Context) throw EAssertionFailed(u"A script runs without an execution context");
    RecordsRead = 0;
    RowsAffected = 0;
    // Must precede the StatementOption calls below, so that an option set by a switch in the
    // script already holds for this run.
    ApplySwitches();
    if (FTimeoutStr)
        if (int64_t timeout = ScriptTimeout(FTimeoutStr); timeout != -1)
            qmStartTimeout(uint32_t(timeout), true);
    // The clock is read once and then split, so date and time belong to the same moment even
    // around midnight: 45000.75 gives the date 45000 and the time 0.75.
    FStartDateTime = Now();
    FStartDate = std::trunc(FStartDateTime);
    FStartTime = FStartDateTime - FStartDate;
    Context->RowsAffected = 0;
    Context->RowsRead = 0;

    // Named once: every run asks for them.
    static const std::u16string cAutoCommitOnDdl = u"AUTOCOMMITONDDL", cNoProcessing = u"NO_PROCESSING";
    std::u16string option;
    // Any non-empty value that does not begin with 0 switches this on, whereas NO_PROCESSING must
    // be exactly "1".
    bool autoCommitOnDdl = StatementOption(cAutoCommitOnDdl, option) && !option.empty() && option[0] != u'0';
    bool noProcessing = StatementOption(cNoProcessing, option) && option == u"1";
    TqmSqlDatabaseProxy* proxy = TransactionProxy(Context);
    if (noProcessing) ++qmSqlNoProcessingDepth();
    // Takes back this run's step of the thread's counter and unbinds the statements. The flag is
    // cleared first, so the counter can go down only once.
    auto endNoProcessing = [&]
    {
        if (!noProcessing) return;
        noProcessing = false;
        --qmSqlNoProcessingDepth();
        for (TqmSqlRootNode* statement : FStatementList)
            statement->Unbind();
    };

    uint32_t result = 0;
    auto abortExplicit = [&]
    {
        if (proxy && proxy->ExplicitTransInProgress())
        {
            proxy->SetExplicitTransInProgress(false);
            proxy->AbortTransaction();
        }
    };
    try
    {
        int32_t depth = InitialTransactionDepth(proxy);
        if (!autoCommitOnDdl)
        {
            // Without AUTOCOMMITONDDL the whole script is checked before its first statement runs,
            // so a forbidden DDL statement leaves nothing half done. The depth is not followed
            // after that.
            CheckDdlInTransaction(depth);
            depth = 0;
        }
        for (size_t i = 0; i < FStatementList.size(); ++i)
        {
            qmCheckTimeout();
            TqmSqlRootNode* statement = FStatementList[i];
            // DDL inside a transaction is run between a commit and a new start. For BEGIN
            // TRANSACTION, DDL, COMMIT the depth is 1 at the DDL statement, which is committed
            // around, and still 1 afterwards, so the script's COMMIT finds a transaction to end.
            bool commitAround = autoCommitOnDdl && depth > 0 && statement->IsDDLStatement() && proxy;
            if (commitAround) proxy->Commit();
            // Statements bound earlier may rest on what this one is about to change. The loop goes
            // backwards from the one before it: for i = 3 it visits 2, 1, 0, and for i = 0 none.
            if (statement->NeedsUnbinding())
                for (size_t j = i; j-- > 0;)
                    FStatementList[j]->Unbind();
            RecordsRead = 0;
            RowsAffected = 0;
            uint32_t started = 0;
            if (FLogging)
            {
                LogNormal(std::u16string(62, u'='));
                LogNormal(Format(u"Executing %s;", {statement->ToString()}));
                started = GetTickCount();
            }
            Context->UpdateTime();
            result = statement->Execute(Context, aLiveResult, aCursor, RecordsRead, RowsAffected);
            Context->RowsAffected = RowsAffected;
            Context->RowsRead = RecordsRead;
            if (FLogging)
            {
                LogNormal(Format(u"Rows read:%d Affected:%d", {RecordsRead, RowsAffected}));
                LogNormal(Format(u"Elapsed time (ms):%d", {int64_t(GetTickCount() - started)}));
            }
            // A new transaction replaces the committed one only after success; after an error code
            // the script stops and nothing more would use it.
            if (commitAround && result == 0) proxy->StartTransaction(false, false, false);
            if (autoCommitOnDdl) depth += statement->ExplicitTransactionStep();
            if (result != 0)
            {
                // A statement that failed with a code ends the explicit transaction as one that raised
                // does: left open, it would keep its locks and never commit.
                abortExplicit();
                break;
            }
        }
    }
    catch (...)
    {
        // The statement's failure is the one to report, whatever the clean-up meets.
        try
        {
            abortExplicit();
        }
        catch (...)
        {
        }
        // A try of its own, so that a failing rollback cannot keep the thread's counter from being
        // taken down.
        try
        {
            endNoProcessing();
        }
        catch (...)
        {
        }
        throw;
    }
    // Reached after success and after an error code alike; the exception path has made its own
    // call.
    endNoProcessing();
    return result;
}

} // namespace qm
