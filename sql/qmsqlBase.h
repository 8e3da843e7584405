#pragma once
// The node tree of a parsed SQL statement: the classes every node stands on, the lock container that
// keeps a tree to one thread at a time, the SQL exceptions with the raisers of the statement error
// texts, and the unit's small helpers.
//
// A tree is built top-down (by the parser, the stream reader or Clone), each node created with its
// parent, and freed from its top: a node frees the children it owns with FreeNode, which skips the
// in-use check; the holder of a tree frees it with qmFreeAndNil, whose BeforeDestruction refuses a
// tree another thread is inside. A tree is never deeper than qmSqlMaxNodeDepth: every node checks its
// depth when it is created or moved, so that every walk of a tree (simplify, text, clone, streaming)
// recurses a bounded number of levels and a statement nested too deeply gets a statement error
// instead of a stack overflow.
//
// A tree is used by one thread at a time (see TqmSqlLockContainer); nothing in a node is locked.

#include "dictionary/qmsdTypes.h"
#include "foundation/qmllComponent.h"
#include "foundation/qmllException.h"
#include "platform/Variant.h"
#include "sql/qmsqlBaseEngineLinks.h"
#include "sql/qmsqlBaseTokens.h"
#include "sql/qmsqlNodeArena.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qm
{

class TqmLocaleDescriptor;
class TqmPadlock;
class TqmSqlBlock;
class TqmSqlColumnListOwner;
class TqmSqlContext;
class TqmSqlNode;
class TqmSqlPSMReader;
class TqmSqlPSMWriter;
class TqmSqlRootNode;

// The SQL errors. EqmInternalSQLException carries the statement error texts; EqmSqlException the few
// SQL errors with an engine code of their own.
QM_DECLARE_EXCEPTION(EqmSqlException, EqmBaseException)
QM_DECLARE_EXCEPTION(EqmInternalSQLException, EqmBaseException)

enum TqmSqlTriStateBool : uint8_t
{
    tsbUnknown,
    tsbFalse,
    tsbTrue,
};

enum TqmSqlBindingStyle : uint8_t
{
    bsNormal,
    bsCorrelation,
    bsEmbedded,
};

using TqmSqlCallback = std::function<void(TqmSqlNode* Node, void* UserData)>;

// The deepest a node may lie below the top of its tree (the top is level 0). A parenthesised
// sub-expression costs about eight levels, so over a hundred nested parentheses fit; a walk of the
// deepest tree stays within 2 MB of stack even under the address sanitizer.
inline constexpr int32_t qmSqlMaxNodeDepth = 1000;

// Class record of the node classes: the virtual constructor with which the stream reader and Clone
// create a node of a class (nil for abstract classes).
class TqmSqlNodeClassInfo : public TqmClassInfo
{
  public:
    using TCreate = TqmSqlNode* (*)(TqmSqlNode* AParent);
    TqmSqlNodeClassInfo(const char16_t* aName, TqmClass aParent, TCreate aCreate)
        : TqmClassInfo(aName, aParent), Create(aCreate)
    {
    }
    const TCreate Create;
};

// In the source file of a node class.
#define QM_SQL_NODE_CLASS_INFO(Name, Parent)                                                                 \
    QM_CLASS_INFO_AS(Name, Parent::StaticClass(), ::qm::TqmSqlNodeClassInfo,                                 \
                     [](::qm::TqmSqlNode* AParent) -> ::qm::TqmSqlNode*                                      \
                     { return ::qm::qmNew<Name>(AParent); })
#define QM_SQL_ABSTRACT_NODE_CLASS_INFO(Name, Parent)                                                        \
    QM_CLASS_INFO_AS(Name, Parent::StaticClass(), ::qm::TqmSqlNodeClassInfo, nullptr)

// ---------------------------------------------------------------------------------------------------

class TqmSqlNode : public TqmObject
{
    QM_CLASS_ROOT(TqmSqlNode)

  public:
    // The virtual constructor. The parent must have an owner statement (or be one); raises the
    // statement error for a node below qmSqlMaxNodeDepth.
    explicit TqmSqlNode(TqmSqlNode* AParent);

    // Nodes made by the parser's build pass share an arena (TqmSqlNodeArena).
    static void* operator new(size_t aSize) { return TqmSqlNodeArena::Allocate(aSize); }
    static void operator delete(void* aNode) noexcept { TqmSqlNodeArena::Release(aNode); }

    TqmSqlNode* Parent() const { return FParent; }
    // ClassType read once: the rewrite passes ask a node's class many times, and each ClassType is a
    // virtual call into a guarded static. Never asked during construction, when the class is not final.
    TqmClass NodeClass() const
    {
        if (!FNodeClass) FNodeClass = ClassType();
        return FNodeClass;
    }
    // A statement node (TqmSqlRootNode).
    bool IsRootNode() const { return FIsRootNode; }
    // Moving a node checks the depth again and moves the registration of the statements in the subtree
    // to their new owner; OwnerSelect and ParentBlock stay as cached.
    void SetParent(TqmSqlNode* aParent);
    // SetParent for a subtree that holds no statement: when the new parent lies as deep as the old one
    // there is nothing to check or to register again, so only the parent changes.
    void MoveStatementFree(TqmSqlNode* aParent);
    // What this thread has made so far: a subtree made entirely since then (a value the parser built
    // before it knew its predicate) moves without a walk over it.
    struct TMade
    {
        uint64_t Nodes;
        uint64_t Statements;
    };
    static TMade Made() { return {tNodesMade, tStatementsMade}; }
    // SetParent for a subtree whose nodes were all made since aSince: without a statement among the
    // nodes made since, and too few of them to pass the depth limit, only the parent changes.
    void MoveMadeSince(TqmSqlNode* aParent, const TMade& aSince);
    // The statement the node belongs to: the nearest root node among its ancestors. It is found from
    // the parents each time, so a node moved with its subtree (a join nested into a new query
    // expression, VALUES rows merged into an earlier INSERT) never names a statement it left.
    TqmSqlRootNode* Owner() const;
    // The parent, or nil when this node stops context searches.
    TqmSqlNode* ContextParent() const { return IsContextRoot() ? nullptr : FParent; }
    // The nearest SELECT among this node and its ancestors, nil if none; cached on first use.
    TqmSqlColumnListOwner* OwnerSelect();
    int32_t SourceLine() const { return FSourceLine; }
    void SetSourceLine(int32_t aLine) { FSourceLine = aLine; }
    bool Logging() { return GetLogging(); }
    bool NormalLogging() { return GetLogging(); }
    bool VerboseLogging() { return GetVerboseLogging(); }

    // The version written before the node's own fields in its streamed form.
    virtual int32_t GetVersion() const { return 1; }
    // The highest version of the streamed form the class reads; a class whose version depends on its
    // content answers the highest it may write.
    virtual int32_t HighestVersion() const { return GetVersion(); }
    // True makes ContextParent nil, so that name resolution does not look beyond this node.
    virtual bool IsContextRoot() const { return false; }
    // Statements release what they hold before the tree is freed.
    virtual void PrepareDestroy() {}
    // Copies Source's content into this node; a source of another class raises "%s not compatible
    // with %s" (AssignSource).
    virtual void Assign(TqmSqlNode& Source) = 0;
    // Binds a column name to a field of a table in scope. The base asks ContextParent; at the top of
    // the search it raises (MustSucceed) or answers nil.
    virtual TqmSqlFieldProxy* BindColumn(TqmSqlContext* Context, bool aInAggregate,
                                         const std::u16string& DatabaseName, const std::u16string& TableName,
                                         const std::u16string& ColumnName, const std::u16string& SourceLoc,
                                         TqmSqlNode* BindingNode, TqmSqlBindingStyle BindingStyle,
                                         bool& aIsOuterReference, bool MustSucceed);
    // A deep copy under AParent: a new node of this class, then Assign.
    virtual TqmSqlNode* Clone(TqmSqlNode* AParent);
    // Structural equality, used by simplification and by comparisons of stored routines.
    virtual bool Equals(TqmSqlNode* ANode) = 0;
    virtual int32_t GetDecimals(TqmSqlContext*) { return 0; }
    virtual int32_t GetSize(TqmSqlContext*) { return 0; }
    // Only expression nodes have a type; the base fails an assertion.
    virtual TqmFieldType GetType(TqmSqlContext* Context);
    // Reads and writes the node's own fields (its record header is the stream's business).
    virtual void LoadFromStream(TqmSqlPSMReader& Stream) = 0;
    virtual void SaveToStream(TqmSqlPSMWriter& Stream) = 0;
    // The node as SQL text (logs, error texts, view text).
    virtual std::u16string ToString() = 0;
    // Callback for this node, then for its children; IncludeNested also enters nested subqueries.
    virtual void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) = 0;
    // The log of the tree: every node passes these to its parent; the top TqmSqlBlock keeps the log.
    virtual void LogNormal(const std::u16string& S);
    virtual void LogVerbose(const std::u16string& S);
    virtual bool GetLogging();
    virtual bool GetVerboseLogging();
    virtual void Indent();
    virtual void Outdent();

    // True when this node is a proper ancestor of aChildNode.
    bool IsParentTo(const TqmSqlNode* aChildNode) const;
    static bool NodesIdentical(TqmSqlNode* N1, TqmSqlNode* N2);
    // The levels between the node and the top of its tree.
    static int32_t Depth(const TqmSqlNode* aNode);

    // The error raisers: all raise EqmInternalSQLException, all but the last two wrapped in
    // "Error in statement: %s".
    [[noreturn]] static void RaiseStatementError(std::u16string_view aMessage);
    [[noreturn]] static void RaiseUnknownColumn(std::u16string_view Name);
    [[noreturn]] static void RaiseUnknownQualifiedColumn(std::u16string_view TableName,
                                                         std::u16string_view ColumnName);
    [[noreturn]] static void RaiseUnknownColumnToken(PTokenRecord Token);
    [[noreturn]] static void RaiseUnresolvedIdentifier(std::u16string_view DatabaseName,
                                                       std::u16string_view Name,
                                                       std::u16string_view Location);
    [[noreturn]] static void RaiseCannotOpenTable(std::u16string_view TableName, std::u16string_view Reason);
    [[noreturn]] static void RaiseCannotOpenTableToken(std::u16string_view TableName, PTokenRecord Token);
    [[noreturn]] static void RaiseInvalidColumnReference(std::u16string_view Text);
    [[noreturn]] void RaiseTypeMismatch(std::u16string_view Text);
    [[noreturn]] static void RaiseNotImplemented(std::u16string_view Name);
    [[noreturn]] void RaiseIncompatibleAssign(TqmSqlNode& Source);

    // Frees an owned child without the in-use check (the holder of the tree made it) and clears the
    // variable.
    template <class T> static void FreeNode(T*& aNode)
    {
        if (T* node = std::exchange(aNode, nullptr)) delete static_cast<TqmSqlNode*>(node);
    }

  protected:
    // Source as the class T, else RaiseIncompatibleAssign.
    template <class T> T& AssignSource(TqmSqlNode& Source)
    {
        // A source of this node's own class (every Clone) is a T as this node is, without a dynamic cast.
        if (Source.ClassType() == ClassType()) return static_cast<T&>(Source);
        if (auto* source = dynamic_cast<T*>(&Source)) return *source;
        RaiseIncompatibleAssign(Source);
    }

  private:
    TqmSqlNode* FParent;
    // The number of ancestors and whether one of them is a statement, valid while no node anywhere has
    // moved since FDepthMoves: a child made under this node needs no walk to the top.
    uint64_t FDepthMoves = 0;
    int32_t FDepth = 0;
    bool FOwnedAbove = false;
    TqmSqlColumnListOwner* FOwnerSelect = nullptr;
    mutable TqmClass FNodeClass = nullptr;
    bool FOwnerSelectKnown = false;
    int32_t FSourceLine = 0;

  protected:
    // Set by TqmSqlRootNode: the owner search asks this instead of the class, which is faster.
    bool FIsRootNode = false;
    // Counted by the constructors of nodes and statements (Made).
    static inline thread_local uint64_t tNodesMade = 0;
    static inline thread_local uint64_t tStatementsMade = 0;
};

// ---------------------------------------------------------------------------------------------------
// Lock container: counts the uses of one tree (a query with its table expressions and nested parts)
// and keeps them to one thread. Nested use by the using thread is allowed; use by a second thread
// while the first is inside fails an assertion. Lock/UnLock serialise the short critical sections of
// shared query state.

class IqmSqlLockContainer : public virtual IInterface
{
  public:
    virtual void slcBeginUse() = 0;
    virtual void slcEndUse() = 0;
    virtual void Lock() = 0;
    virtual void UnLock() = 0;
    virtual int32_t UseCount() = 0;
    virtual bool CanOwnerBeFreed() = 0;

  protected:
    ~IqmSqlLockContainer() = default;
};

class TqmSqlLockContainer : public TqmInterfacedObject, public IqmSqlLockContainer
{
  public:
    TqmSqlLockContainer() = default;
    ~TqmSqlLockContainer() override;

    void slcBeginUse() override;
    void slcEndUse() override;
    void Lock() override;
    void UnLock() override;
    int32_t UseCount() override { return slcInUse.load(); }
    // True without padlock or uses, else only for the using thread.
    bool CanOwnerBeFreed() override;

  private:
    TqmPadlock* Padlock();

    // Created on first need; racing creators publish one.
    TqmPadlock* slcPadlock = nullptr;
    std::atomic<int32_t> slcInUse{0};
    std::atomic<uint32_t> slcInUseBy{0};
};

// A node that shares a use lock with the query it belongs to.
class TqmSqlLockNode : public TqmSqlNode
{
    QM_CLASS(TqmSqlLockNode)

  public:
    using TqmSqlNode::TqmSqlNode;

    // The container is found on first use: that of the node's SELECT when it is not the node itself;
    // else that of the owner statement's SELECT when it differs from the node's own; else that of the
    // owner when it is a table expression; else a new one. So a query, its table expressions and its
    // nested parts share one container.
    IqmSqlLockContainer* LockContainer();
    // Source takes this node's container, so that both share one.
    void Assign(TqmSqlNode& Source) override;
    // True once LockContainer has found or made the container.
    bool HasLockContainer() const { return bool(snLockContainer); }
    void snBeginUse() { LockContainer()->slcBeginUse(); }
    void snEndUse() { LockContainer()->slcEndUse(); }
    // Fails an assertion while another thread uses the container.
    void BeforeDestruction() override;

  private:
    TqmIntf<IqmSqlLockContainer> snLockContainer;
};

// Brackets one use of a node's lock container. The use ends on the container it began on, even when
// the node meanwhile took another one (Assign).
class TqmSqlNodeUse
{
  public:
    explicit TqmSqlNodeUse(TqmSqlLockNode& aNode) : fContainer(aNode.LockContainer())
    {
        fContainer->slcBeginUse();
    }
    TqmSqlNodeUse(const TqmSqlNodeUse&) = delete;
    TqmSqlNodeUse& operator=(const TqmSqlNodeUse&) = delete;
    // The use began on this thread, so ending it cannot fail.
    ~TqmSqlNodeUse() { fContainer->slcEndUse(); }

  private:
    TqmIntf<IqmSqlLockContainer> fContainer;
};

// ---------------------------------------------------------------------------------------------------

// The base of every statement. A root node registers itself in its owner root node's Roots when
// created and leaves it when destroyed, so that Database, UseIndexes and CopyBlobs written on a
// statement reach every statement nested in it (subqueries, routine bodies).
class TqmSqlRootNode : public TqmSqlLockNode
{
    QM_CLASS(TqmSqlRootNode)

  public:
    explicit TqmSqlRootNode(TqmSqlNode* AParent);
    ~TqmSqlRootNode() override;

    // #I switch: the row builder may use indexes.
    bool UseIndexes() const { return FUseIndexes; }
    void SetUseIndexes(bool aValue);
    // #S switch: the block simplifies this statement.
    bool AllowSimplification() const { return FAllowSimplification; }
    void SetAllowSimplification(bool aValue) { FAllowSimplification = aValue; }
    // #B switch: BLOB contents are copied into result tables.
    bool CopyBlobs() const { return FCopyBlobs; }
    void SetCopyBlobs(bool aValue);
    TqmSqlDatabaseProxy* Database() const { return FDatabase; }
    virtual void SetDatabase(TqmSqlDatabaseProxy* aDatabase);
    // The nearest TqmSqlBlock among this node and its ancestors; cached on first use.
    TqmSqlBlock* ParentBlock();
    const std::vector<TqmSqlRootNode*>& Roots() const { return FRoots; }
    int32_t Parameters() { return GetParameters(); }

    // The ParmCount of ParentBlock, 0 without block.
    virtual int32_t GetParameters();
    // Statements that cache results computed with parameter values drop them.
    virtual void ParametersChanged() {}
    // Resolves names against the database; Prebinding is True during prepare.
    virtual void Bind(bool Prebinding, TqmSqlContext* Context) = 0;
    virtual bool WhereIsValidFilterStatement() { return false; }
    virtual void BindWhere(TqmSqlContext*) {}
    virtual TqmSqlTriStateBool EvaluateWhere(TqmSqlContext*) { return tsbFalse; }
    virtual Variant EvaluateFirst(TqmSqlContext*) { return Variant::Null(); }
    // Runs the statement: one that returns rows sets aCursor (and clears aLiveResult when the result
    // cannot be changed); counts records read and rows affected; 0 or an error code.
    virtual uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                             int32_t& RecordsRead, int32_t& RowsAffected) = 0;
    virtual bool IsDDLStatement() { return false; }
    // True when the statement changes what earlier statements of the script were bound to.
    virtual bool NeedsUnbinding() { return false; }
    virtual bool RefersTo(const std::u16string& aTableName) = 0;
    virtual bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) = 0;
    virtual bool RefersToContextVars(TqmSqlContext*) { return false; }
    // At most one rewrite per call; True when anything changed.
    virtual bool Simplify(TqmSqlContext* Context) = 0;
    virtual void Unbind() = 0;
    // How the statement changes the depth of explicit transactions: BEGIN TRANSACTION answers 1,
    // COMMIT and ROLLBACK -1, every other statement 0. The script's DDL rule counts with it.
    virtual int32_t ExplicitTransactionStep() { return 0; }
    // True for a query expression (TqmSqlTableExp), whose nodes share its lock container.
    virtual bool IsTableExp() const { return false; }

    // The database proxy of the nearest enclosing TqmSqlBlock whose owning statement object has one.
    TqmSqlDatabaseProxy* BindingDatabase();
    // Gives every field reference of the tree, nested statements included, that has no table name the
    // table name aTableName; an empty name changes nothing.
    void QualifyColumns(const std::u16string& aTableName);
    // The value of parameter Index in the parent block's parameter list; nil when the block has no
    // list yet, the parameter has no value yet, or Index is outside the list.
    Variant* GetParmPtr(int32_t Index);
    // The locale stored with the parameter; nil without a value.
    TqmLocaleDescriptor* GetParameterLocale(int32_t Index);
    // The field type stored with the parameter; qmtInterval (the placeholder) without a value.
    TqmFieldType GetParameterFieldType(int32_t Index);
    // One more parameter marker in the parent block (the parser calls it for each marker).
    void IncParmCount();

    bool IsCreate = false;
    bool IsAlter = false;

  private:
    friend class TqmSqlNode;
    // Joins the Roots of the current owner, leaving the one it was registered with.
    void Register();
    void Unregister();

    TqmSqlRootNode* FRegisteredIn = nullptr;
    bool FUseIndexes = true;
    bool FAllowSimplification = true;
    bool FCopyBlobs = false;
    TqmSqlBlock* FParentBlock = nullptr;
    bool FParentBlockKnown = false;
    std::vector<TqmSqlRootNode*> FRoots;
    TqmSqlDatabaseProxy* FDatabase = nullptr;
};

// ---------------------------------------------------------------------------------------------------
// Unit helpers

// NULL -> tsbUnknown; a value equal to True -> tsbTrue; any other value -> tsbFalse.
TqmSqlTriStateBool VariantToTriStateBool(const Variant& V);
TqmSqlTriStateBool BoolToTriStateBool(bool B);
// tsbFalse -> False, tsbTrue -> True, tsbUnknown -> NULL.
Variant TriStateBoolToVariant(TqmSqlTriStateBool B);
// Name with every character outside blank ! # $ % & ( ) + - . 0-9 @ A-Z [ ] ^ _ a-z { } ~ replaced by
// "_" (names of temporary tables built from column or table names).
std::u16string SqlSafeName(std::u16string_view Name);
// A blank and the SQL type word of a field type, with decimals, size, or both, as the type needs.
std::u16string FieldTypeSqlText(TqmFieldType FieldType, int32_t Decimals, int32_t Size);
// Case-insensitive comparison of names in the user default locale.
bool SqlSameText(std::u16string_view a, std::u16string_view b);
// 1-based position of the first Ch in S, 0 when absent.
int32_t PosOfChar(char16_t Ch, std::u16string_view S);
// Before := the part of S ahead of the first Ch, After := the part behind it; without Ch Before is
// empty and After is S.
void SplitAtChar(char16_t Ch, std::u16string_view S, std::u16string& After, std::u16string& Before);
// The token's text without quotes must begin with "###" (global) or "#" (local) temporary tables.
void CheckGlobalTempTableName(PTokenRecord Token);
void CheckLocalTempTableName(PTokenRecord Token);

// Registers the unit's node classes for streaming; reference-counted, called from start-up.
void qmStartSqlBase();
void qmStopSqlBase();

} // namespace qm
