/*
 * Gives test trees nodes whose results, errors and rewrites are set in advance, and shows what the
 * engine did with them through counters and a shared trace. The fixture starts the SQL base and
 * registers the streamable node classes before a test, then undoes both in reverse order. In
 * between, its helpers hang statements, blocks and loops under a parent block, and each traced
 * statement that runs appends its name to the fixture's trace. StreamNode and ReadNodeFrom carry a
 * node to bytes and back.
 */
#include "SqlNodeTestSupport.h"

#include "foundation/qmllStreams.h"

#include <mutex>

namespace qm::sqltest
{

// ---------------------------------------------------------------------------------------------------
// Tokens

FakeTokens::~FakeTokens()
{
    // The lists go first, while the texts their tokens point into still exist; the deque frees
    // those texts afterwards.
    for (Entry& entry : fTokens)
        delete entry.List;
}

PTokenRecord FakeTokens::Make(const std::u16string& aText, int aLine, int aPos)
{
    // A deque leaves earlier entries in place when it grows at the end, so the token pointers into
    // their texts, even short ones stored inside the string object, stay valid as long as this
    // object lives.
    Entry& entry = fTokens.emplace_back();
    // The text is stored before the list is built, because the token takes its start and end from
    // entry.Text and not from the caller's string.
    entry.Text = aText;
    entry.List = new TTokenList(entry.Text.data(), int32_t(entry.Text.size()));
    entry.List->AddToken(entry.Text.data(), entry.Text.data() + entry.Text.size(), aLine, aPos, tkIdentifier);
    return entry.List->TokenPtr(0);
}

// ---------------------------------------------------------------------------------------------------
// TestStatement

QM_SQL_NODE_CLASS_INFO(TestStatement, TqmSqlRootNode)

void TestStatement::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TestStatement>(Source);
    TqmSqlRootNode::Assign(Source);
    Name = source.Name;
    Ddl = source.Ddl;
    TransactionStep = source.TransactionStep;
    // The copy logs to the same trace as its source. Action, Result, Cursor, Rewrites and the
    // counters are not copied, so a fresh copy runs with their defaults.
    Trace = source.Trace;
}

bool TestStatement::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TestStatement*>(ANode);
    // Trace is left out, so a statement loaded into a new node, which has no trace, still equals
    // the one that was saved.
    return other && other->Name == Name && other->Ddl == Ddl && other->TransactionStep == TransactionStep;
}

void TestStatement::LoadFromStream(TqmSqlPSMReader& Stream)
{
    // The reads must keep the order of the writes in SaveToStream.
    Name = Stream.ReadLString();
    Ddl = Stream.ReadBool();
    TransactionStep = Stream.ReadInt();
}

void TestStatement::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteLString(Name);
    Stream.WriteBool(Ddl);
    Stream.WriteInt(TransactionStep);
}

void TestStatement::Bind(bool, TqmSqlContext*)
{
    ++BindCount;
    // Marks every statement block from here up to the root, not just the nearest one.
    if (ExpandsView)
        for (TqmSqlNode* node = this; node; node = node->Parent())
            if (auto* block = dynamic_cast<TqmSqlStatementBlock*>(node)) block->AnyViewsBound = true;
}

uint32_t TestStatement::Execute(TqmSqlContext* Context, bool&, TqmAbstractCursor*& aCursor,
                                int32_t& RecordsRead, int32_t& RowsAffected)
{
    // Action comes first, so when it raises, no trace line is added and the output arguments keep
    // the caller's values.
    if (Action) Action(Context);
    if (Trace) Trace->push_back(Name);
    RecordsRead = Records;
    RowsAffected = Rows;
    // Without a cursor of its own the statement leaves aCursor alone, so one set by an earlier
    // statement survives.
    if (Cursor) aCursor = Cursor;
    return Result;
}

bool TestStatement::Simplify(TqmSqlContext*)
{
    // With Rewrites at 2, a statement named A becomes A' and then A'' on two True answers, and the
    // third call answers False. RefersTo compares with the changed name.
    if (Rewrites == 0) return false;
    --Rewrites;
    Name += u"'";
    return true;
}

void TestStatement::Unbind()
{
    ++UnbindCount;
}

// ---------------------------------------------------------------------------------------------------
// TestHolder

QM_SQL_NODE_CLASS_INFO(TestHolder, TqmSqlRootNode)

TestHolder::TestHolder(TqmSqlNode* AParent) : QuietStatement(AParent), Items(qmNew<TqmSqlNodeList>(this)) {}

TestHolder::~TestHolder()
{
    FreeNode(Child);
    FreeNode(Items);
}

void TestHolder::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TestHolder>(Source);
    TqmSqlRootNode::Assign(Source);
    // The list lives as long as the holder and is filled in place, while the optional child is
    // replaced by a clone whose parent is this holder.
    Items->Assign(*source.Items);
    FreeNode(Child);
    if (source.Child) Child = source.Child->Clone(this);
}

bool TestHolder::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TestHolder*>(ANode);
    return other && Items->Equals(other->Items) && NodesIdentical(Child, other->Child);
}

void TestHolder::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    // The holder reports itself before its items, and the child comes last.
    Callback(this, UserData);
    Items->Traverse(Callback, UserData, IncludeNested);
    if (Child) Child->Traverse(Callback, UserData, IncludeNested);
}

void TestHolder::LoadFromStream(TqmSqlPSMReader& Stream)
{
    Items->LoadFromStream(Stream);
    FreeNode(Child);
    Child = Stream.ReadNodeOpt(this);
}

void TestHolder::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Items->SaveToStream(Stream);
    Stream.WriteNodeOpt(Child);
}

// ---------------------------------------------------------------------------------------------------
// TestVersioned

QM_SQL_NODE_CLASS_INFO(TestVersioned, TqmSqlNode)

void TestVersioned::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TestVersioned>(Source);
    Value = source.Value;
    FreeNode(Child);
    if (source.Child) Child = source.Child->Clone(this);
}

bool TestVersioned::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TestVersioned*>(ANode);
    return other && other->Value == Value && NodesIdentical(Child, other->Child);
}

void TestVersioned::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    if (Child) Child->Traverse(Callback, UserData, IncludeNested);
}

void TestVersioned::LoadFromStream(TqmSqlPSMReader& Stream)
{
    // The version is sampled on both sides of the child, so a test can tell whether reading a
    // nested node disturbs the version its parent sees.
    VersionSeen = Stream.Version();
    Value = Stream.ReadInt();
    Child = Stream.ReadNodeOpt(this);
    VersionAfterChild = Stream.Version();
}

void TestVersioned::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteInt(Value);
    Stream.WriteNodeOpt(Child);
}

// ---------------------------------------------------------------------------------------------------
// TestSelect, TestExpr, TestLiteral, TestLoop

QM_SQL_ABSTRACT_NODE_CLASS_INFO(TestSelect, TqmSqlColumnListOwner)
QM_SQL_ABSTRACT_NODE_CLASS_INFO(TestExpr, TqmSqlExprNode)
QM_SQL_ABSTRACT_NODE_CLASS_INFO(TestLiteral, TqmSqlLiteral)
QM_SQL_ABSTRACT_NODE_CLASS_INFO(TestLoop, TestStatement)

void TestExpr::CheckIfStatic(TqmSqlContext* Context)
{
    ++Checks;
    if (Fixed != hsvUnchecked)
    {
        senHasStaticValue = Fixed;
        return;
    }
    // This provisional answer is what remains if a child's check raises.
    senHasStaticValue = hsvNo;
    TqmSqlStaticValueMeet meet;
    // The loop stops once the meet needs no more input, so the Checks counters of later children
    // do not rise through this call.
    for (TestExpr* child : Children)
        if (!meet.Meet(child->HasStaticValue(Context))) break;
    senHasStaticValue = meet.Result();
}

Variant TestExpr::GetValue(TqmSqlContext* Context)
{
    Variant value;
    if (IsValueCached(Context, value)) return value;
    // The counter doubles as the value: the first computation gives 1, a cached lookup gives 1
    // again, and 2 appears only after a real recomputation.
    value = Variant(++Computations);
    SetCachedValue(Context, value);
    return value;
}

TestExpr* TestExpr::AddChild(TqmSqlHasStaticValue aClass)
{
    auto* child = qmNew<TestExpr>(this);
    child->Fixed = aClass;
    Children.push_back(child);
    return child;
}

TestLoop::TestLoop(TqmSqlNode* AParent) : TestStatement(AParent), Body(qmNew<TqmSqlStatementBlock>(this)) {}

uint32_t TestLoop::Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                           int32_t& RecordsRead, int32_t& RowsAffected)
{
    TqmSqlExecScopeRun run(*Context, estLoop);
    for (PassesRun = 0; PassesRun < Passes;)
    {
        // Each pass starts from a reset scope, so what the previous pass left there does not carry
        // over.
        run.Scope().Reset();
        Context->SetEndPC(1);
        while (Context->Next())
            if (uint32_t result = Body->Execute(Context, aLiveResult, aCursor, RecordsRead, RowsAffected))
                return result;
        // A pass counts once its body has ended without an error code, and before BREAK is looked
        // at. With Passes at 3 and a BREAK in the second pass, PassesRun ends at 2; an error in
        // that pass leaves it at 1.
        ++PassesRun;
        if (Context->BreakCalled()) break;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// Fixture

namespace
{

std::mutex gRegistrationLock;
int gRegistrations = 0;

void RegisterTestClasses()
{
    std::lock_guard lock(gRegistrationLock);
    // Only the first of several overlapping fixtures registers the classes and only the last one
    // removes them; the lock covers the count and the registration together.
    if (gRegistrations++ > 0) return;
    RegisterPSMNodeClass(TestStatement::StaticClass());
    RegisterPSMNodeClass(TestHolder::StaticClass());
    RegisterPSMNodeClass(TestVersioned::StaticClass());
}

void UnregisterTestClasses()
{
    std::lock_guard lock(gRegistrationLock);
    if (--gRegistrations > 0) return;
    UnregisterPSMNodeClass(TestStatement::StaticClass());
    UnregisterPSMNodeClass(TestHolder::StaticClass());
    UnregisterPSMNodeClass(TestVersioned::StaticClass());
}

} // namespace

void SqlNodeTest::SetUp()
{
    qmStartSqlBase();
    RegisterTestClasses();
    qmStartTimeout(0, true);
    // The depth outlives a single test, so it is zeroed here to keep a leftover from changing the
    // next one.
    qmSqlNoProcessingDepth() = 0;
}

void SqlNodeTest::TearDown()
{
    UnregisterTestClasses();
    qmStopSqlBase();
}

TestStatement* SqlNodeTest::AddStatement(TqmSqlStatementBlock& aBlock, const std::u16string& aName)
{
    auto* statement = qmNew<TestStatement>(&aBlock);
    statement->Name = aName;
    // The statement points at the fixture's own vector, so it must not run after the fixture is
    // gone.
    statement->Trace = &Trace;
    aBlock.AddStatement(statement);
    return statement;
}

TqmSqlStatementBlock* SqlNodeTest::AddBlock(TqmSqlStatementBlock& aBlock, bool aAtomic)
{
    auto* block = qmNew<TqmSqlStatementBlock>(&aBlock);
    block->SetAtomic(aAtomic);
    aBlock.AddStatement(block);
    return block;
}

TestLoop* SqlNodeTest::AddLoop(TqmSqlStatementBlock& aBlock, int32_t aPasses)
{
    // The loop gets no trace, since its Execute writes none; statements added to its Body do the
    // logging.
    auto* loop = qmNew<TestLoop>(&aBlock);
    loop->Passes = aPasses;
    aBlock.AddStatement(loop);
    return loop;
}

SqlNodeTest::Raised SqlNodeTest::RaisedBy(const std::function<void()>& aCall)
{
    Raised raised;
    try
    {
        aCall();
    }
    catch (const EqmBaseException& e)
    {
        raised.Code = e.ErrorCode();
        raised.Message = e.ErrorString();
    }
    catch (const EAssertionFailed& e)
    {
        // Code 0 tells an assertion from the 0xFFFFFFFF of a call that raised nothing. Exceptions
        // of other types pass through to the test.
        raised.Code = 0;
        raised.Message = e.Message();
        raised.Assertion = true;
    }
    return raised;
}

std::u16string MessageText(const EqmBaseException& aError)
{
    return aError.ErrorString();
}

std::vector<uint8_t> StreamNode(TqmSqlNode& aNode)
{
    TqmMemoryStream stream;
    TqmSqlPSMWriter writer(stream);
    writer.WriteNode(aNode);
    std::vector<uint8_t> bytes(size_t(stream.Size()));
    // Writing leaves the position at the end, so the stream is rewound before the bytes are read.
    stream.SetPosition(0);
    stream.ReadBuffer(bytes.data(), int64_t(bytes.size()));
    return bytes;
}

TqmSqlNode* ReadNodeFrom(const std::vector<uint8_t>& aBytes, TqmSqlNode* aOwner)
{
    TqmMemoryStream stream;
    stream.WriteBuffer(aBytes.data(), int64_t(aBytes.size()));
    stream.SetPosition(0);
    TqmSqlPSMReader reader(stream);
    return reader.ReadNode(aOwner);
}

} // namespace qm::sqltest
