/*
 * Base of the SQL statement tree, in which every node reaches its surroundings by walking parent
 * links: depth, owner statement, enclosing select, column binding and logging are all found
 * upward. Statement nodes also register with the nearest statement above them, and settings run
 * down those lists. Moving a node therefore has to keep three things in step: the parent link, the
 * shared move counter that dates cached depths, and the registrations. Lock containers are made on
 * demand and shared between nested selects. Conversions and name helpers for SQL text follow at
 * the end.
 */
#include "sql/qmsqlBase.h"

#include "foundation/qmllSync.h"
#include "platform/Format.h"
#include "platform/Nls.h"
#include "platform/Threads.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseColumns.h"
#include "sql/qmsqlBaseFieldRef.h"
#include "sql/qmsqlBaseNodeList.h"
#include "sql/qmsqlBaseSetPasswords.h"
#include "sql/qmsqlBaseStreaming.h"
#include "sql/qmsqlProxiesDatabase.h"

#include <array>
#include <atomic>
#include <vector>

namespace qm
{

QM_CLASS_INFO_AS(TqmSqlNode, nullptr, TqmSqlNodeClassInfo, nullptr)
QM_SQL_ABSTRACT_NODE_CLASS_INFO(TqmSqlLockNode, TqmSqlNode)
QM_SQL_ABSTRACT_NODE_CLASS_INFO(TqmSqlRootNode, TqmSqlLockNode)

namespace
{

// Counts the moves of nodes to other parents: a move makes every node's cached depth stale.
std::atomic<uint64_t> gTreeMoves{1};

// A depth equal to the limit still passes; only a greater one raises.
void CheckDepth(int32_t aDepth)
{
    if (aDepth > qmSqlMaxNodeDepth)
        TqmSqlNode::RaiseStatementError(
            Format(u"The statement is nested too deeply (more than %d levels)", {qmSqlMaxNodeDepth}));
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// TqmSqlNode

TqmSqlNode::TqmSqlNode(TqmSqlNode* AParent) : FParent(AParent)
{
    // Counts constructions and never goes down, so the difference between two readings is an upper
    // bound for the nodes made in between. MoveMadeSince relies on this.
    ++tNodesMade;
    FDepthMoves = gTreeMoves.load(std::memory_order_relaxed);
    if (!AParent) return;
    // The parent's cached depth counts only if no node has moved since it was stamped and a
    // statement is known at or above it. Otherwise the parent is measured again, so a run of
    // children under one parent normally costs a single walk.
    if (AParent->FDepthMoves != FDepthMoves || !(AParent->FIsRootNode || AParent->FOwnedAbove))
    {
        // One walk to the top gives the parent's depth and finds an owner statement above it.
        int32_t depth = 0;
        bool owned = false;
        for (const TqmSqlNode* node = AParent->FParent; node; node = node->FParent)
        {
            ++depth;
            owned = owned || node->FIsRootNode;
        }
        // Only the direct parent is refreshed, not the nodes passed on the way up; each of those
        // is measured when it next gets a child itself.
        AParent->FDepth = depth;
        AParent->FOwnedAbove = owned;
        AParent->FDepthMoves = FDepthMoves;
    }
    FDepth = AParent->FDepth + 1;
    FOwnedAbove = AParent->FIsRootNode || AParent->FOwnedAbove;
    // Both checks throw before any derived constructor body runs, so a refused statement node has
    // not yet entered its owner's FRoots.
    CheckDepth(FDepth);
    if (!FOwnedAbove) throw EAssertionFailed(u"The parent of a new node has no owner statement");
}

// The search starts at the parent, so the owner of a statement is the statement around it and
// never the node itself. The top of a tree has none.
TqmSqlRootNode* TqmSqlNode::Owner() const
{
    for (TqmSqlNode* node = FParent; node; node = node->FParent)
        if (node->FIsRootNode) return static_cast<TqmSqlRootNode*>(node);
    return nullptr;
}

// Counts the ancestors afresh and ignores the cached FDepth, so it is right even in the middle of
// a move. A null node and a top node both give 0.
int32_t TqmSqlNode::Depth(const TqmSqlNode* aNode)
{
    int32_t depth = 0;
    for (const TqmSqlNode* node = aNode ? aNode->FParent : nullptr; node; node = node->FParent)
        ++depth;
    return depth;
}

// Links the node to its new parent first and measures from there. If the depth check fails, the
// old link comes back; registrations are touched only after the check, so a refused move leaves
// them as they were.
void TqmSqlNode::SetParent(TqmSqlNode* aParent)
{
    const int32_t before = FParent ? Depth(this) : 0;
    gTreeMoves.fetch_add(1, std::memory_order_relaxed);
    TqmSqlNode* previous = std::exchange(FParent, aParent);
    const int32_t after = Depth(this);
    // One walk counts the subtree and finds its statements. A subtree of n nodes reaches at most n - 1
    // levels below its top, so only a subtree that moves deeper and could then pass the limit has its
    // nodes' depths checked one by one.
    int32_t count = 0;
    std::vector<TqmSqlRootNode*> statements;
    Traverse(
        [&](TqmSqlNode* aNode, void*)
        {
            ++count;
            if (aNode->FIsRootNode) statements.push_back(static_cast<TqmSqlRootNode*>(aNode));
        },
        nullptr, true);
    // A subtree of 5 nodes whose top lands at depth 10 can reach depth 14 at most; if the limit is
    // 14 or more, the second walk is skipped. A move to the same depth or higher up needs no
    // check, as no node gets deeper.
    if (after > before && after + count - 1 > qmSqlMaxNodeDepth)
    {
        try
        {
            int32_t deepest = after;
            Traverse([&deepest](TqmSqlNode* aNode, void*) { deepest = std::max(deepest, Depth(aNode)); },
                     nullptr, true);
            CheckDepth(deepest);
        }
        catch (...)
        {
            // The link changes a second time here, so a depth stamped under the refused parent
            // must go stale as well.
            gTreeMoves.fetch_add(1, std::memory_order_relaxed);
            FParent = previous;
            throw;
        }
    }
    // Statements nested inside another moved statement keep their owner, and Register returns at
    // once for them; only those whose nearest statement above has changed switch lists.
    for (TqmSqlRootNode* statement : statements)
        statement->Register();
}

// A cheaper SetParent for a subtree that was just built: it avoids walking the subtree when the
// counters alone prove that nothing needs checking or registering.
void TqmSqlNode::MoveMadeSince(TqmSqlNode* aParent, const TMade& aSince)
{
    // aSince must have been read before the first node of this subtree was made; otherwise the
    // count can fall short of the subtree's size and the depth bound below no longer holds.
    const uint64_t count = tNodesMade - aSince.Nodes;
    // With the parent at depth 7 and 3 nodes made, the top lands at 8 and the deepest node at 10
    // at most, which is 7 + 3. A new statement forces the full route because it may have to
    // register with an owner, and a null parent takes it too.
    if (tStatementsMade != aSince.Statements || !aParent ||
        uint64_t(Depth(aParent)) + count > uint64_t(qmSqlMaxNodeDepth))
    {
        SetParent(aParent);
        return;
    }
    gTreeMoves.fetch_add(1, std::memory_order_relaxed);
    FParent = aParent;
}

// When old and new parent are equally deep, no node's depth changes and the limit cannot be
// passed. This shortcut registers nothing, so the caller must know that the subtree holds no
// statement whose owner would change.
void TqmSqlNode::MoveStatementFree(TqmSqlNode* aParent)
{
    if (FParent && aParent && Depth(FParent) == Depth(aParent))
    {
        gTreeMoves.fetch_add(1, std::memory_order_relaxed);
        FParent = aParent;
    }
    else
        SetParent(aParent);
}

// The search begins with this node, so a select returns itself. The first answer is kept, a null
// one included, and the moving methods do not reset it; ask only once the node stands in its
// place.
TqmSqlColumnListOwner* TqmSqlNode::OwnerSelect()
{
    if (!FOwnerSelectKnown)
    {
        // Only statements can own columns; the class record answers faster than a dynamic cast.
        const TqmClass ownerClass = TqmSqlColumnListOwner::StaticClass();
        // A column list owner that is not a select is passed over and the walk goes on above it.
        for (TqmSqlNode* node = this; node && !FOwnerSelect; node = node->FParent)
            if (node->FIsRootNode && node->ClassType()->InheritsFrom(ownerClass))
                if (auto* owner = static_cast<TqmSqlColumnListOwner*>(node); owner->IsSelect())
                    FOwnerSelect = owner;
        FOwnerSelectKnown = true;
    }
    return FOwnerSelect;
}

// The base version resolves nothing itself. It hands the request to the context parent until an
// override answers or the chain ends; there MustSucceed decides between a null result and an
// exception.
TqmSqlFieldProxy* TqmSqlNode::BindColumn(TqmSqlContext* Context, bool aInAggregate,
                                         const std::u16string& DatabaseName, const std::u16string& TableName,
                                         const std::u16string& ColumnName, const std::u16string& SourceLoc,
                                         TqmSqlNode* BindingNode, TqmSqlBindingStyle BindingStyle,
                                         bool& aIsOuterReference, bool MustSucceed)
{
    if (TqmSqlNode* parent = ContextParent())
        return parent->BindColumn(Context, aInAggregate, DatabaseName, TableName, ColumnName, SourceLoc,
                                  BindingNode, BindingStyle, aIsOuterReference, MustSucceed);
    if (!MustSucceed) return nullptr;
    if (!TableName.empty())
        throw EqmInternalSQLException(u"No node could resolve the column %s.%s %s",
                                      {TableName, ColumnName, SourceLoc});
    throw EqmInternalSQLException(u"Unknown column %s", {ColumnName + SourceLoc});
}

// The class record creates an empty node of the same class under AParent, and the virtual Assign
// then fills it. A class therefore needs both a Create entry and a complete Assign to be cloned
// correctly.
TqmSqlNode* TqmSqlNode::Clone(TqmSqlNode* AParent)
{
    // Every node class records itself with a TqmSqlNodeClassInfo (QM_SQL_NODE_CLASS_INFO).
    auto* info = static_cast<const TqmSqlNodeClassInfo*>(ClassType());
    if (!info || !info->Create)
        throw EAssertionFailed(u"Cannot clone a node of the abstract class " + ClassName());
    TqmSqlNode* node = info->Create(AParent);
    try
    {
        node->Assign(*this);
    }
    catch (...)
    {
        // The caller never receives the pointer when Assign throws, so the half-filled copy has to
        // be freed here.
        FreeNode(node);
        throw;
    }
    return node;
}

// A node class that takes part in typed expressions must override this; reaching the base version
// is an error.
TqmFieldType TqmSqlNode::GetType(TqmSqlContext*)
{
    throw EAssertionFailed(u"A " + ClassName() + u" node has no type");
}

// Log text climbs parent by parent until an override takes it; at a node without a parent it is
// dropped. LogVerbose, Indent and Outdent travel the same way.
void TqmSqlNode::LogNormal(const std::u16string& S)
{
    if (FParent) FParent->LogNormal(S);
}

void TqmSqlNode::LogVerbose(const std::u16string& S)
{
    if (FParent) FParent->LogVerbose(S);
}

// Without an override on the way up the answer is false, since a top node has nobody to ask.
bool TqmSqlNode::GetLogging()
{
    return FParent && FParent->GetLogging();
}

bool TqmSqlNode::GetVerboseLogging()
{
    return FParent && FParent->GetVerboseLogging();
}

void TqmSqlNode::Indent()
{
    if (FParent) FParent->Indent();
}

void TqmSqlNode::Outdent()
{
    if (FParent) FParent->Outdent();
}

// True for an ancestor at any distance, not just the direct parent. A node is not its own parent,
// and a null child gives false.
bool TqmSqlNode::IsParentTo(const TqmSqlNode* aChildNode) const
{
    for (const TqmSqlNode* node = aChildNode ? aChildNode->FParent : nullptr; node; node = node->FParent)
        if (node == this) return true;
    return false;
}

// Two absent nodes count as identical and one absent node never matches a present one, so optional
// clauses can be compared without null tests at the caller.
bool TqmSqlNode::NodesIdentical(TqmSqlNode* N1, TqmSqlNode* N2)
{
    if (!N1 || !N2) return !N1 && !N2;
    return N1->Equals(N2);
}

// ---------------------------------------------------------------------------------------------------
// Error raisers

void TqmSqlNode::RaiseStatementError(std::u16string_view aMessage)
{
    // The message is passed as an argument and not as the format, so a percent sign in a column
    // name is not taken for a format code.
    throw EqmInternalSQLException(u"Error in statement: %s", {aMessage});
}

void TqmSqlNode::RaiseUnknownColumn(std::u16string_view Name)
{
    RaiseStatementError(u"Unknown column: " + std::u16string(Name));
}

void TqmSqlNode::RaiseUnknownQualifiedColumn(std::u16string_view TableName, std::u16string_view ColumnName)
{
    RaiseStatementError(u"Unknown column: " + std::u16string(TableName) + u"." + std::u16string(ColumnName));
}

void TqmSqlNode::RaiseUnknownColumnToken(PTokenRecord Token)
{
    RaiseStatementError(u"Unknown column: " + TokenRecordText(Token) + TokenRecordLocation(Token));
}

void TqmSqlNode::RaiseUnresolvedIdentifier(std::u16string_view DatabaseName, std::u16string_view Name,
                                           std::u16string_view Location)
{
    std::u16string text = u"Unable to resolve the identifier ";
    if (!DatabaseName.empty()) text += u"\"" + SqlDequote(DatabaseName) + u"\".";
    // For the name Orders in database Main the text reads: Unable to resolve the identifier
    // "Main"."Orders", followed directly by the location.
    RaiseStatementError(text + u"\"" + SqlDequote(Name) + u"\"" + std::u16string(Location));
}

void TqmSqlNode::RaiseCannotOpenTable(std::u16string_view TableName, std::u16string_view Reason)
{
    RaiseStatementError(u"Unable to open table: \"" + std::u16string(TableName) + u"\" " +
                        std::u16string(Reason));
}

void TqmSqlNode::RaiseCannotOpenTableToken(std::u16string_view TableName, PTokenRecord Token)
{
    std::u16string text = u"Unable to open table: \"" + std::u16string(TableName) + u"\"";
    if (Token) text += u" " + TokenRecordLocation(Token);
    RaiseStatementError(text);
}

void TqmSqlNode::RaiseInvalidColumnReference(std::u16string_view Text)
{
    std::u16string text = u"Invalid column reference";
    if (!Text.empty()) text += u":" + std::u16string(Text);
    RaiseStatementError(text);
}

void TqmSqlNode::RaiseTypeMismatch(std::u16string_view Text)
{
    // Text is joined on without a space, so a caller that passes some must bring its own
    // separator. The SQL of this node follows in brackets.
    RaiseStatementError(u"Type mismatch" + std::u16string(Text) + u" [" + ToString() + u"]");
}

void TqmSqlNode::RaiseNotImplemented(std::u16string_view Name)
{
    RaiseStatementError(u"Method not implemented:" + std::u16string(Name));
}

// Runs on the target of the assignment, so the message names the source's class first and this
// node's class second.
void TqmSqlNode::RaiseIncompatibleAssign(TqmSqlNode& Source)
{
    throw EqmInternalSQLException(u"%s not compatible with %s", {Source.ClassName(), ClassName()});
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlLockContainer

TqmSqlLockContainer::~TqmSqlLockContainer()
{
    qmFree(slcPadlock);
}

TqmPadlock* TqmSqlLockContainer::Padlock()
{
    // Another thread may be creating the padlock at this moment, hence the atomic read of a plain
    // pointer. It is null until slcBeginUse or Lock has run.
    return std::atomic_ref<TqmPadlock*>(slcPadlock).load();
}

// The count changes only under the padlock while it is 0 or goes to 0; between, only the using thread
// changes it, so a nested use by that thread takes and gives back its count without the padlock.
void TqmSqlLockContainer::slcBeginUse()
{
    uint32_t me = GetCurrentThreadId();
    // Other threads store only their own id or 0 here, so finding our own id proves that this
    // thread already holds the use.
    if (slcInUseBy.load() == me)
    {
        slcInUse.fetch_add(1);
        return;
    }
    TqmPadlock::CreateAndLock(slcPadlock, false);
    bool otherThread = false;
    if (slcInUse.load() == 0)
    {
        slcInUse.store(1);
        slcInUseBy.store(me);
    }
    else
        otherThread = slcInUseBy.load() != me;
    // The padlock is released before the exception is thrown; a throw while holding it would block
    // every later user.
    Padlock()->Unlock();
    if (otherThread)
        throw EAssertionFailed(
            u"slcBeginUse called by a different thread on an already in use lock container");
}

void TqmSqlLockContainer::slcEndUse()
{
    TqmPadlock* padlock = Padlock();
    if (!padlock) throw EAssertionFailed(u"slcEndUse called on a lock container that was never used");
    // After two nested begins the count is 2: the first end lowers it to 1 here without the
    // padlock, and the second goes below, where the count reaches 0 and the user id is cleared
    // together under the padlock.
    if (slcInUseBy.load() == GetCurrentThreadId() && slcInUse.load() > 1)
    {
        slcInUse.fetch_sub(1);
        return;
    }
    const char16_t* failure = nullptr;
    padlock->Lock();
    if (slcInUseBy.load() != GetCurrentThreadId())
        failure = u"slcEndUse called by a different thread";
    else if (int32_t count = --slcInUse; count == 0)
        slcInUseBy.store(0);
    else if (count < 0)
    {
        slcInUse.store(0);
        slcInUseBy.store(0);
        failure = u"slcEndUse called more often than slcBeginUse";
    }
    padlock->Unlock();
    if (failure) throw EAssertionFailed(failure);
}

// Holds the padlock itself until UnLock and leaves the use count alone. Meanwhile a first
// slcBeginUse from another thread waits.
void TqmSqlLockContainer::Lock()
{
    TqmPadlock::CreateAndLock(slcPadlock, false);
}

void TqmSqlLockContainer::UnLock()
{
    TqmPadlock* padlock = Padlock();
    if (!padlock) throw EAssertionFailed(u"UnLock called on a lock container that was never locked");
    padlock->Unlock();
}

// Freeing is refused only while a different thread is using the container. The count is read again
// under the padlock, because the use may have ended since the quick test.
bool TqmSqlLockContainer::CanOwnerBeFreed()
{
    TqmPadlock* padlock = Padlock();
    if (!padlock || slcInUse.load() == 0) return true;
    padlock->Lock();
    bool result = slcInUse.load() == 0 || slcInUseBy.load() == GetCurrentThreadId();
    padlock->Unlock();
    return result;
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlLockNode

IqmSqlLockContainer* TqmSqlLockNode::LockContainer()
{
    // Chosen once and then kept. A node inside a subselect asks that subselect, which in turn asks
    // the select around its owner, so nested selects come to share one container. Only a node with
    // no select or table expression to borrow from makes its own.
    if (!snLockContainer)
    {
        TqmSqlColumnListOwner* select = OwnerSelect();
        TqmSqlColumnListOwner* ownerSelect = Owner() ? Owner()->OwnerSelect() : nullptr;
        // A select finds itself in OwnerSelect; without this test it would call its own
        // LockContainer without end.
        if (select && select != this)
            snLockContainer = TqmIntf<IqmSqlLockContainer>(select->LockContainer());
        else if (ownerSelect && ownerSelect != select)
            snLockContainer = TqmIntf<IqmSqlLockContainer>(ownerSelect->LockContainer());
        else if (Owner() && Owner()->IsTableExp())
            snLockContainer = TqmIntf<IqmSqlLockContainer>(Owner()->LockContainer());
        else
            snLockContainer = TqmIntf<IqmSqlLockContainer>(qmNew<TqmSqlLockContainer>());
    }
    return snLockContainer.get();
}

void TqmSqlLockNode::Assign(TqmSqlNode& Source)
{
    if (auto* source = dynamic_cast<TqmSqlLockNode*>(&Source))
        source->snLockContainer = TqmIntf<IqmSqlLockContainer>(LockContainer());
}

// A node that never asked for a container passes without a check. Otherwise the exception comes
// here, before destruction begins, where throwing is still possible.
void TqmSqlLockNode::BeforeDestruction()
{
    if (snLockContainer && !snLockContainer->CanOwnerBeFreed())
        throw EAssertionFailed(u"A " + ClassName() + u" node is freed while another thread uses its tree");
    TqmSqlNode::BeforeDestruction();
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlRootNode

TqmSqlRootNode::TqmSqlRootNode(TqmSqlNode* AParent) : TqmSqlLockNode(AParent)
{
    FIsRootNode = true;
    // Tells MoveMadeSince that a statement was made, so that it takes the route that registers.
    ++tStatementsMade;
    Register();
}

TqmSqlRootNode::~TqmSqlRootNode()
{
    Unregister();
    // The statements below may outlive this one; clearing their back link keeps a later Unregister
    // from reaching into a list that is gone.
    for (TqmSqlRootNode* root : FRoots)
        root->FRegisteredIn = nullptr;
}

// Keeps FRegisteredIn and the owner's FRoots in step: a statement stands in at most one list,
// once. Repeated calls are harmless because an unchanged owner returns at once.
void TqmSqlRootNode::Register()
{
    TqmSqlRootNode* owner = Owner();
    if (owner == FRegisteredIn) return;
    Unregister();
    if (owner) owner->FRoots.push_back(this);
    FRegisteredIn = owner;
}

void TqmSqlRootNode::Unregister()
{
    if (FRegisteredIn) std::erase(FRegisteredIn->FRoots, this);
    FRegisteredIn = nullptr;
}

// Each statement passes the value to those registered directly in it, and so on down. Register
// copies no settings, so a statement that joins later does not receive an earlier value from here.
// SetCopyBlobs and SetDatabase work the same way.
void TqmSqlRootNode::SetUseIndexes(bool aValue)
{
    FUseIndexes = aValue;
    for (TqmSqlRootNode* root : FRoots)
        root->SetUseIndexes(aValue);
}

void TqmSqlRootNode::SetCopyBlobs(bool aValue)
{
    FCopyBlobs = aValue;
    for (TqmSqlRootNode* root : FRoots)
        root->SetCopyBlobs(aValue);
}

void TqmSqlRootNode::SetDatabase(TqmSqlDatabaseProxy* aDatabase)
{
    FDatabase = aDatabase;
    for (TqmSqlRootNode* root : FRoots)
        root->SetDatabase(aDatabase);
}

// A block returns itself, since the search starts at this node. As in OwnerSelect, the first
// answer is kept, even when it is null.
TqmSqlBlock* TqmSqlRootNode::ParentBlock()
{
    if (!FParentBlockKnown)
    {
        for (TqmSqlNode* node = this; node && !FParentBlock; node = node->Parent())
            FParentBlock = dynamic_cast<TqmSqlBlock*>(node);
        FParentBlockKnown = true;
    }
    return FParentBlock;
}

int32_t TqmSqlRootNode::GetParameters()
{
    TqmSqlBlock* block = ParentBlock();
    return block ? block->ParmCount : 0;
}

// The nearest block whose owner statement supplies a database proxy wins; blocks without an owner
// statement or proxy are passed over. Nothing is cached, so each call walks again.
TqmSqlDatabaseProxy* TqmSqlRootNode::BindingDatabase()
{
    for (TqmSqlNode* node = this; node; node = node->Parent())
        if (auto* block = dynamic_cast<TqmSqlBlock*>(node))
            if (IqmSqlScriptStatement* statement = block->OwnerStatement())
                if (TqmSqlDatabaseProxy* proxy = statement->StatementDatabaseProxy()) return proxy;
    return nullptr;
}

void TqmSqlRootNode::QualifyColumns(const std::u16string& aTableName)
{
    if (aTableName.empty()) return;
    Traverse(
        [&](TqmSqlNode* aNode, void*)
        {
            if (auto* reference = dynamic_cast<TqmSqlFieldRef*>(aNode);
                reference && reference->TableNameStr().empty())
                reference->SetTableNameStr(aTableName);
        },
        nullptr, true);
}

// Parameters live in the enclosing block. Without a block or a parameter list the result is null,
// so callers must test it.
Variant* TqmSqlRootNode::GetParmPtr(int32_t Index)
{
    TqmSqlBlock* block = ParentBlock();
    IqmTypedVariantList* list = block ? block->ParmList() : nullptr;
    return list ? list->GetValuePtr(Index) : nullptr;
}

TqmLocaleDescriptor* TqmSqlRootNode::GetParameterLocale(int32_t Index)
{
    TqmSqlBlock* block = ParentBlock();
    TqmLocaleDescriptor* locale = nullptr;
    if (IqmTypedVariantList* list = block ? block->ParmList() : nullptr) list->GetValue(Index, locale);
    return locale;
}

TqmFieldType TqmSqlRootNode::GetParameterFieldType(int32_t Index)
{
    TqmSqlBlock* block = ParentBlock();
    IqmTypedVariantList* list = block ? block->ParmList() : nullptr;
    // The value pointer is tested first, so GetType is asked only about an index that has a value;
    // in every other case the answer is qmtInterval and not an exception.
    return list && list->GetValuePtr(Index) ? list->GetType(Index) : qmtInterval;
}

// Statements under the same block share its count. Outside a block the call has no effect, and
// GetParameters gives 0 there.
void TqmSqlRootNode::IncParmCount()
{
    if (TqmSqlBlock* block = ParentBlock()) ++block->ParmCount;
}

// ---------------------------------------------------------------------------------------------------
// Unit helpers

TqmSqlTriStateBool VariantToTriStateBool(const Variant& V)
{
    // Null is tested first so that it becomes unknown and does not fall into the false branch.
    // TriStateBoolToVariant turns unknown back into Null.
    if (V.IsNull()) return tsbUnknown;
    return V == Variant(true) ? tsbTrue : tsbFalse;
}

TqmSqlTriStateBool BoolToTriStateBool(bool B)
{
    return B ? tsbTrue : tsbFalse;
}

Variant TriStateBoolToVariant(TqmSqlTriStateBool B)
{
    return B == tsbUnknown ? Variant::Null() : Variant(B == tsbTrue);
}

// Replaces unit by unit, so the length stays the same but distinct names may become equal: a*b and
// a/b both give a_b.
std::u16string SqlSafeName(std::u16string_view Name)
{
    constexpr std::u16string_view cKept = u" !#$%&()+-.@[]^_{}~";
    std::u16string result(Name);
    for (char16_t& c : result)
    {
        bool alphanumeric = (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
        if (!alphanumeric && cKept.find(c) == std::u16string_view::npos) c = u'_';
    }
    return result;
}

namespace
{

enum class TTypeTextSuffix : uint8_t
{
    None,
    Decimals,     // "(" decimals ")" when decimals is not 0
    Size,         // "(" size ")"
    SizeDecimals, // "(" size ", " decimals ")"
};

struct TTypeText
{
    const char16_t* Word;
    TTypeTextSuffix Suffix;
};

// Indexed by the TqmFieldType value, so the rows must keep the order of that enum. A surplus row
// does not compile, but a missing one would leave a null Word in the last entry.
constexpr std::array<TTypeText, qmFieldTypeCount> cFieldTypeSqlText = {{
    {u"BOOL", TTypeTextSuffix::None},
    {u"CHAR", TTypeTextSuffix::None},
    {u"NCHAR", TTypeTextSuffix::None},
    {u"TINYINT", TTypeTextSuffix::None},
    {u"WORD", TTypeTextSuffix::None},
    {u"DWORD", TTypeTextSuffix::None},
    {u"SHORTINT", TTypeTextSuffix::None},
    {u"SMALLINT", TTypeTextSuffix::None},
    {u"INT", TTypeTextSuffix::None},
    {u"LARGEINT", TTypeTextSuffix::None},
    {u"AUTOINC", TTypeTextSuffix::None},
    {u"FLOAT", TTypeTextSuffix::Decimals},
    {u"REAL", TTypeTextSuffix::Decimals},
    {u"EXTENDED", TTypeTextSuffix::Decimals},
    {u"MONEY", TTypeTextSuffix::Decimals},
    {u"DATE", TTypeTextSuffix::None},
    {u"TIME", TTypeTextSuffix::None},
    {u"DATETIME", TTypeTextSuffix::None},
    {u"INTERVAL", TTypeTextSuffix::None},
    {u"BLOB", TTypeTextSuffix::None},
    {u"TEXT", TTypeTextSuffix::None},
    {u"IMAGE", TTypeTextSuffix::None},
    {u"BYTEARRAY", TTypeTextSuffix::None},
    {u"SHORTSTRING", TTypeTextSuffix::Size},
    {u"NULLSTRING", TTypeTextSuffix::Size},
    {u"NVARCHAR", TTypeTextSuffix::Size},
    {u"RECREV", TTypeTextSuffix::None},
    {u"GUID", TTypeTextSuffix::None},
    {u"DECIMAL", TTypeTextSuffix::SizeDecimals},
    {u"NTEXT", TTypeTextSuffix::None},
    {u"FMTBCD", TTypeTextSuffix::SizeDecimals},
}};

} // namespace

// The result starts with a space so that it can be appended to a column name: DECIMAL with size 10
// and 2 decimals gives " DECIMAL(10, 2)", and FLOAT with 0 decimals gives " FLOAT".
std::u16string FieldTypeSqlText(TqmFieldType FieldType, int32_t Decimals, int32_t Size)
{
    // Converted to size_t, a negative value becomes huge, so this one comparison guards both ends
    // of the table.
    if (size_t(FieldType) >= cFieldTypeSqlText.size())
        throw EAssertionFailed(Format(u"Field type %d has no SQL type word", {int(FieldType)}));
    const TTypeText& text = cFieldTypeSqlText[FieldType];
    std::u16string result = u" " + std::u16string(text.Word);
    switch (text.Suffix)
    {
    case TTypeTextSuffix::None:
        break;
    case TTypeTextSuffix::Decimals:
        if (Decimals != 0) result += u"(" + IntToStr(Decimals) + u")";
        break;
    case TTypeTextSuffix::Size:
        result += u"(" + IntToStr(Size) + u")";
        break;
    case TTypeTextSuffix::SizeDecimals:
        result += u"(" + IntToStr(Size) + u", " + IntToStr(Decimals) + u")";
        break;
    }
    return result;
}

bool SqlSameText(std::u16string_view a, std::u16string_view b)
{
    // The same text is the same name under every collation; most names compared are.
    if (a == b) return true;
    // Ignores case by the rules of the user's locale, so the outcome for names that are not
    // identical can depend on the system's settings.
    return CompareText(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a, b) == 0;
}

// Positions count from 1, which leaves 0 free for "not found": the dot in a.b is at 2.
int32_t PosOfChar(char16_t Ch, std::u16string_view S)
{
    size_t position = S.find(Ch);
    return position == std::u16string_view::npos ? 0 : int32_t(position) + 1;
}

// Splits at the first Ch only: a.b.c at the dot gives a in Before and b.c in After. Without Ch the
// whole text goes to After, as fits a name with an optional qualifier. S must not view the
// contents of Before, which is written first.
void SplitAtChar(char16_t Ch, std::u16string_view S, std::u16string& After, std::u16string& Before)
{
    size_t position = S.find(Ch);
    if (position == std::u16string_view::npos)
    {
        Before.clear();
        After = S;
        return;
    }
    Before = S.substr(0, position);
    After = S.substr(position + 1);
}

void CheckGlobalTempTableName(PTokenRecord Token)
{
    // The quotes are removed first, so a quoted name is judged by its content.
    if (!TokenRecordUnquoted(Token).starts_with(u"###"))
        throw EqmInternalSQLException(u"The name of a global temporary table must start with a ### prefix");
}

void CheckLocalTempTableName(PTokenRecord Token)
{
    // One # is enough to test for, since a name with the ## prefix begins with it too.
    if (!TokenRecordUnquoted(Token).starts_with(u"#"))
        throw EqmInternalSQLException(
            u"The name of a local temporary table must start with either a # or a ## prefix");
}

// ---------------------------------------------------------------------------------------------------
// Unit start and stop

namespace
{

// One object serves both the start and the stop call below, so a class added to this list is
// covered by both.
TqmSqlPSMUnitClasses gStreamedClasses(
    []
    {
        return std::vector<TqmClass>{TqmSqlBlock::StaticClass(),         TqmSqlColumn::StaticClass(),
                                     TqmSqlFieldRef::StaticClass(),      TqmSqlInsertItem::StaticClass(),
                                     TqmSqlNodeList::StaticClass(),      TqmSqlSetPasswords::StaticClass(),
                                     TqmSqlStatementBlock::StaticClass()};
    });

} // namespace

void qmStartSqlBase()
{
    gStreamedClasses.Start();
}

void qmStopSqlBase()
{
    gStreamedClasses.Stop();
}

} // namespace qm
