#pragma once
// Stand-ins for what the node base meets around a tree: token records (one-record token
// lists), a database proxy that records what it is asked, the statement object with
// its option owners, a session's passwords, and small statement, holder and expression nodes whose
// behaviour each test sets.

#include "platform/Format.h"
#include "sql/qmsqlBase.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseColumns.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlBaseNodeList.h"
#include "sql/qmsqlBaseSetPasswords.h"
#include "sql/qmsqlBaseStreaming.h"
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlCondExpLiterals.h"
#include "sql/qmsqlCondExpNodeBase.h"
#include "storage/qmsrTimeoutHandling.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qm::sqltest
{

// ---------------------------------------------------------------------------------------------------
// Token records: each made token is the one record of a token list of its own, so it keeps the line
// and column it is given.

class FakeTokens
{
  public:
    FakeTokens() = default;
    ~FakeTokens();

    PTokenRecord Make(const std::u16string& aText, int aLine = 1, int aPos = 1);

  private:
    struct Entry
    {
        std::u16string Text;
        TTokenList* List = nullptr;
    };
    std::deque<Entry> fTokens;
};

// ---------------------------------------------------------------------------------------------------
// The engine around a tree

// Records every call as one line of text.
class FakeProxy : public TqmSqlDatabaseProxy
{
  public:
    uint32_t StartTransaction(bool aSnapShot, bool aNoMoreNested, bool aForceNested) override
    {
        Calls.push_back(Format(u"start %d %d %d", {int(aSnapShot), int(aNoMoreNested), int(aForceNested)}));
        return StartResult;
    }
    void Commit() override { Calls.push_back(u"commit"); }
    void AbortTransaction() override { Calls.push_back(u"abort"); }
    uint32_t TransactionGetLevel(uint32_t& aTransLevel) override
    {
        aTransLevel = TransLevel;
        return TransLevel == 0 ? 10257 : 0;
    }
    void AddPasswords(const TqmFastStringListIC& aList) override
    {
        Calls.push_back(u"add " + aList.CommaText());
    }
    void RemovePasswords(const TqmFastStringListIC& aList) override
    {
        Calls.push_back(u"remove " + aList.CommaText());
    }
    void RemoveAllPasswords() override { Calls.push_back(u"remove all"); }
    uint32_t SessionOptionGetEffective(const std::u16string& aName, std::u16string& aValue) override
    {
        auto found = SessionOptions.find(aName);
        aValue = found == SessionOptions.end() ? std::u16string() : found->second;
        return found == SessionOptions.end() ? 1 : 0;
    }
    std::u16string User() override { return UserName; }
    Variant LastAutoincValue() override { return LastAutoinc; }
    TqmSqlDatabaseProxy* GetDatabase(const std::u16string& aName) override
    {
        auto found = Databases.find(aName);
        return aName == DefaultName ? this : found == Databases.end() ? nullptr : found->second;
    }
    std::u16string DefaultDatabaseName() override { return DefaultName; }
    TqmSqlPSMDictionary* PsmDictionary() override { return Dictionary; }

    std::vector<std::u16string> Calls;
    uint32_t StartResult = 0;
    uint32_t TransLevel = 0;
    std::map<std::u16string, std::u16string> SessionOptions;
    std::u16string UserName = u"Admin";
    Variant LastAutoinc;
    std::u16string DefaultName = u"DB";
    std::map<std::u16string, TqmSqlDatabaseProxy*> Databases;
    TqmSqlPSMDictionary* Dictionary = nullptr;
};

class FakeOptionOwner : public IqmSqlOptionOwner
{
  public:
    explicit FakeOptionOwner(FakeOptionOwner* aParent = nullptr) : fParent(aParent) {}

    void esoOptionSet(const std::u16string& aName, const std::u16string& aValue) override
    {
        Options[aName] = aValue;
    }
    void esoOptionClear(const std::u16string& aName) override { Options.erase(aName); }
    uint32_t esoOptionGetEffective(const std::u16string& aName, std::u16string& aValue) override
    {
        for (FakeOptionOwner* owner = this; owner; owner = owner->fParent)
            if (auto found = owner->Options.find(aName); found != owner->Options.end())
            {
                aValue = found->second;
                return 0;
            }
        aValue.clear();
        return 1;
    }

    std::map<std::u16string, std::u16string> Options;

  private:
    FakeOptionOwner* fParent;
};

// Statement -> database -> transaction context -> session, as the server chains options.
class FakeStatementObject : public FakeOptionOwner, public IqmSqlScriptStatement
{
  public:
    FakeStatementObject() : FakeOptionOwner(&Database), Database(&TransContext), TransContext(&Session) {}

    void esoOptionSet(const std::u16string& aName, const std::u16string& aValue) override
    {
        FakeOptionOwner::esoOptionSet(aName, aValue);
    }
    void esoOptionClear(const std::u16string& aName) override { FakeOptionOwner::esoOptionClear(aName); }
    uint32_t esoOptionGetEffective(const std::u16string& aName, std::u16string& aValue) override
    {
        return FakeOptionOwner::esoOptionGetEffective(aName, aValue);
    }
    IqmSqlOptionOwner* OptionOwnerDatabase() override { return &Database; }
    IqmSqlOptionOwner* OptionOwnerTransContext() override { return &TransContext; }
    IqmSqlOptionOwner* OptionOwnerSession() override { return &Session; }
    TqmSqlDatabaseProxy* StatementDatabaseProxy() override { return Proxy; }

    FakeOptionOwner Database;
    FakeOptionOwner TransContext;
    FakeOptionOwner Session;
    TqmSqlDatabaseProxy* Proxy = nullptr;
};

class FakeSession : public IqmSqlPasswordKeeper
{
  public:
    void PasswordAdd(const std::u16string& aPassword) override { Calls.push_back(u"add " + aPassword); }
    void PasswordRemove(const std::u16string& aPassword) override { Calls.push_back(u"remove " + aPassword); }
    void PasswordRemoveAll() override { Calls.push_back(u"remove all"); }

    std::vector<std::u16string> Calls;
};

// ---------------------------------------------------------------------------------------------------
// Nodes

// A statement whose behaviour the test sets. Its run appends Name to the shared trace.
class TestStatement : public TqmSqlRootNode
{
    QM_CLASS(TestStatement)

  public:
    using TqmSqlRootNode::TqmSqlRootNode;

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override { return u" RUN " + Name; }
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;
    void Bind(bool, TqmSqlContext*) override;
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;
    bool IsDDLStatement() override { return Ddl; }
    bool NeedsUnbinding() override { return Unbinds; }
    bool RefersTo(const std::u16string& aTableName) override { return aTableName == Name; }
    bool RefersTo2(const std::u16string& aTableName, const std::u16string&) override
    {
        return aTableName == Name;
    }
    bool Simplify(TqmSqlContext*) override;
    void Unbind() override;
    int32_t ExplicitTransactionStep() override { return TransactionStep; }

    std::u16string Name;
    bool Ddl = false;
    bool Unbinds = false;
    int32_t TransactionStep = 0;
    uint32_t Result = 0;
    int32_t Records = 0;
    int32_t Rows = 0;
    TqmAbstractCursor* Cursor = nullptr;
    // Runs inside Execute, before the trace line; may raise.
    std::function<void(TqmSqlContext*)> Action;
    // Simplify answers True this many times.
    int32_t Rewrites = 0;
    bool ExpandsView = false;
    int32_t BindCount = 0;
    int32_t UnbindCount = 0;
    std::vector<std::u16string>* Trace = nullptr;
};

// A statement that binds, runs and simplifies to nothing.
template <class TBase> class QuietStatement : public TBase
{
  public:
    using TBase::TBase;

    void Bind(bool, TqmSqlContext*) override {}
    uint32_t Execute(TqmSqlContext*, bool&, TqmAbstractCursor*&, int32_t&, int32_t&) override { return 0; }
    bool RefersTo(const std::u16string&) override { return false; }
    bool RefersTo2(const std::u16string&, const std::u16string&) override { return false; }
    bool Simplify(TqmSqlContext*) override { return false; }
    void Unbind() override {}
};

// A node equal only to itself that copies and streams nothing.
template <class TBase> class QuietNode : public TBase
{
  public:
    using TBase::TBase;

    void Assign(TqmSqlNode&) override {}
    bool Equals(TqmSqlNode* ANode) override { return ANode == this; }
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }
    void LoadFromStream(TqmSqlPSMReader&) override {}
    void SaveToStream(TqmSqlPSMWriter&) override {}
};

// A statement that holds a node list and an optional versioned child; used for streaming and trees.
class TestHolder : public QuietStatement<TqmSqlRootNode>
{
    QM_CLASS(TestHolder)

  public:
    explicit TestHolder(TqmSqlNode* AParent);
    ~TestHolder() override;

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override { return u" HOLD (" + Items->ToString() + u")"; }
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlNodeList* Items;
    TqmSqlNode* Child = nullptr; // optional
};

// A plain node streamed with version 2: it records the reader's version before and after its child.
class TestVersioned : public TqmSqlNode
{
    QM_CLASS(TestVersioned)

  public:
    using TqmSqlNode::TqmSqlNode;
    ~TestVersioned() override { FreeNode(Child); }

    int32_t GetVersion() const override { return 2; }
    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override { return u" V" + IntToStr(Value) + (Child ? Child->ToString() : u""); }
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    int32_t Value = 0;
    TqmSqlNode* Child = nullptr;
    int32_t VersionSeen = 0;
    int32_t VersionAfterChild = 0;
};

// A select stand-in: a column-list owner that OwnerSelect stops at.
class TestSelect : public QuietNode<QuietStatement<TqmSqlColumnListOwner>>
{
    QM_CLASS(TestSelect)

  public:
    using QuietNode::QuietNode;

    bool IsSelect() const override { return true; }
    std::u16string ToString() override { return u" SELECT"; }
};

// An expression with a fixed class or the class of its children; its value counts the computations.
class TestExpr : public QuietNode<TqmSqlExprNode>
{
    QM_CLASS(TestExpr)

  public:
    using QuietNode::QuietNode;
    ~TestExpr() override
    {
        for (TestExpr*& child : Children)
            FreeNode(child);
    }

    void CheckIfStatic(TqmSqlContext* Context) override;
    std::u16string ToString() override { return u" EXPR"; }

    // The caching pattern of every cached node: look up, else compute and store.
    Variant GetValue(TqmSqlContext* Context);
    TestExpr* AddChild(TqmSqlHasStaticValue aClass);

    TqmSqlHasStaticValue Fixed = hsvUnchecked; // unchecked: the class of the children
    std::vector<TestExpr*> Children;
    int32_t Computations = 0;
    int32_t Checks = 0;
};

// A literal with a fixed value (a local's DEFAULT).
class TestLiteral : public QuietNode<TqmSqlLiteral>
{
    QM_CLASS(TestLiteral)

  public:
    TestLiteral(TqmSqlNode* AParent, Variant aValue) : QuietNode(AParent), Value(std::move(aValue)) {}

    Variant GetValue(TqmSqlContext*) override { return Value; }
    void MatchType(TqmSqlContext*, TqmFieldType) override {}
    std::u16string ToString() override { return u" LIT"; }

    Variant Value;
};

// A loop statement (as WHILE runs its body): up to Passes passes of Body in an estLoop scope, ended
// by BREAK; CONTINUE ends one pass.
class TestLoop : public TestStatement
{
    QM_CLASS(TestLoop)

  public:
    explicit TestLoop(TqmSqlNode* AParent);
    ~TestLoop() override { FreeNode(Body); }

    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;

    TqmSqlStatementBlock* Body;
    int32_t Passes = 3;
    int32_t PassesRun = 0;
};

// ---------------------------------------------------------------------------------------------------
// Fixture: the unit started, tokens installed, a deadline-free thread.

class SqlNodeTest : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;

    // A statement added to aBlock that traces into Trace.
    TestStatement* AddStatement(TqmSqlStatementBlock& aBlock, const std::u16string& aName);
    TqmSqlStatementBlock* AddBlock(TqmSqlStatementBlock& aBlock, bool aAtomic = false);
    TestLoop* AddLoop(TqmSqlStatementBlock& aBlock, int32_t aPasses);

    // The code and message of the EqmBaseException the call raises; code 0xFFFFFFFF when it raises
    // nothing.
    struct Raised
    {
        uint32_t Code = 0xFFFFFFFF;
        std::u16string Message;
        bool Assertion = false;
    };
    static Raised RaisedBy(const std::function<void()>& aCall);

    FakeTokens Tokens;
    std::vector<std::u16string> Trace;
};

// The message of an engine exception without its "QumraDB: " prefix and code suffix.
std::u16string MessageText(const EqmBaseException& aError);

// Streams a node through the writer and returns the bytes.
std::vector<uint8_t> StreamNode(TqmSqlNode& aNode);
// Reads one node from the bytes.
TqmSqlNode* ReadNodeFrom(const std::vector<uint8_t>& aBytes, TqmSqlNode* aOwner = nullptr);

} // namespace qm::sqltest
