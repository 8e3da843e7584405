#pragma once
// The base of every value and condition node: a per-node value cache whose lifetime follows the
// node's static-value class, its own statement of how long its value stays the same. A node constant
// for the statement is computed once; one that depends only on the execution context once per
// context; one that depends on the current row (or the scope generation) once per row and generation;
// one that may change at any time is never cached. A composite node takes the class of its least
// stable child (TqmSqlStaticValueMeet).
//
// Whether a stored value is still valid is decided on every look-up from the class and the three
// stamps the context gave when it was stored (ContextID, Generation, RecordsRead): a new context, a
// scope change or a new row make it stale without any explicit invalidation. The cache fields are
// plain fields: a tree is evaluated by one thread at a time.

#include "platform/Variant.h"
#include "sql/qmsqlBase.h"
#include "sql/qmsqlBaseNodeList.h"

#include <cstdint>
#include <initializer_list>

namespace qm
{

class TqmSqlCPContains;

// Ordered from least to most stable.
enum TqmSqlHasStaticValue : uint8_t
{
    hsvUnchecked, // not computed yet
    hsvNo,        // may change at any time; nothing is stored
    hsvRow,       // constant within one row: same context, generation and records-read count
    hsvGen,       // constant within one scope generation: checked as hsvRow
    hsvContext,   // constant within one execution context
    hsvYes,       // constant for the statement
};

// The class of a node built from children: start from hsvYes and meet each child's class in order;
// a child that answers hsvNo or hsvUnchecked settles the result at hsvNo, and the rest need not be
// asked. Without children the result is hsvYes.
class TqmSqlStaticValueMeet
{
  public:
    // False once the result is settled at hsvNo.
    bool Meet(TqmSqlHasStaticValue aChild)
    {
        if (aChild <= hsvNo)
            fResult = hsvNo;
        else if (aChild < fResult)
            fResult = aChild;
        return fResult != hsvNo;
    }
    TqmSqlHasStaticValue Result() const { return fResult; }

  private:
    TqmSqlHasStaticValue fResult = hsvYes;
};

class TqmSqlExprNode : public TqmSqlNode
{
    QM_CLASS(TqmSqlExprNode)

  public:
    using TqmSqlNode::TqmSqlNode;

    // Computes and stores senHasStaticValue (each concrete class has its rule). A composite node
    // stores hsvNo before asking its children, so that a cycle through itself reads hsvNo.
    virtual void CheckIfStatic(TqmSqlContext* Context) = 0;
    virtual bool IsAggregate(bool /*Strict*/) { return false; }
    // The full-text predicate found in the node.
    virtual TqmSqlCPContains* GetContainsPrimary() { return nullptr; }

    // The class, computed on first need and then kept.
    TqmSqlHasStaticValue HasStaticValue(TqmSqlContext* Context);
    // Computes the class again.
    void ForceCheckIfStatic(TqmSqlContext* Context) { CheckIfStatic(Context); }
    // Forgets the class and the stored value: the node was rewritten.
    void ForgetStaticValue()
    {
        senHasStaticValue = hsvUnchecked;
        senValueCached = false;
    }

    // True with the stored value while it is valid for Context; else False with Unassigned.
    bool IsValueCached(TqmSqlContext* Context, Variant& aValue);
    bool IsValueCached(TqmSqlContext* Context, TqmSqlTriStateBool& aValue);
    // Stores a value stamped with Context (stamps -1 for hsvYes or without a context); nothing for a
    // node of class hsvNo.
    void SetCachedValue(TqmSqlContext* Context, const Variant& aValue);
    void SetCachedValue(TqmSqlContext* Context, TqmSqlTriStateBool aValue);

  protected:
    TqmSqlHasStaticValue senHasStaticValue = hsvUnchecked;
    bool senValueCached = false;
    Variant senCachedValue;
    int32_t senCachedValueContext = -1;
    int32_t senCachedValueGen = -1;
    int64_t senCachedValueRecord = -1;
};

// The class of a composite node from its children in order (nil children are skipped): the least
// stable child; hsvNo as soon as one is below hsvRow, and the rest are not asked.
template <class Range>
TqmSqlHasStaticValue CompositeStaticClass(const Range& aChildren, TqmSqlContext* Context)
{
    TqmSqlStaticValueMeet meet;
    for (auto* child : aChildren)
        if (child && !meet.Meet(child->HasStaticValue(Context))) break;
    return meet.Result();
}

class TqmSqlExprNodeList : public TqmSqlNodeList
{
    QM_CLASS(TqmSqlExprNodeList)

  public:
    using TqmSqlNodeList::TqmSqlNodeList;

    // Stores the list's class in senlHasStaticValue.
    virtual void CheckIfStatic(TqmSqlContext* Context) = 0;
    TqmSqlHasStaticValue HasStaticValue(TqmSqlContext* Context);

  protected:
    TqmSqlHasStaticValue senlHasStaticValue = hsvUnchecked;
};

// The equality tolerances of value comparisons: floating-point values closer than 1e-10 are equal,
// date and time values closer than one millisecond.
// The composite class of a fixed set of children.
inline TqmSqlHasStaticValue CompositeStaticClass(std::initializer_list<TqmSqlExprNode*> aChildren,
                                                 TqmSqlContext* Context)
{
    return CompositeStaticClass<std::initializer_list<TqmSqlExprNode*>>(aChildren, Context);
}

double qmSqlFloatTolerance();
double qmSqlDateTimeTolerance();

} // namespace qm
