#pragma once
// A node as one of its classes, through the class records: the walk up a node's class parents is far
// cheaper than a dynamic cast, which on the rewrite passes of a prepare is met for every factor.

#include "sql/qmsqlBase.h"

namespace qm
{

// aNode as the class T when it is a T (or a descendant); nil otherwise, also for nil.
template <class T> T* SqlNodeAs(TqmSqlNode* aNode)
{
    return aNode && aNode->ClassType()->InheritsFrom(T::StaticClass()) ? static_cast<T*>(aNode) : nullptr;
}

} // namespace qm
