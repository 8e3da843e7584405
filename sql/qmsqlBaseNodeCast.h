#pragma once
// A node as one of its classes, through the class records: the walk up a node's class parents is far
// cheaper than a dynamic cast, which on the rewrite passes of a prepare is met for every factor.

#include "sql/qmsqlBase.h"

namespace qm
{

// aNode as the class T when it is a T (or a descendant); nil otherwise, also for nil.
template <class T> T* SqlNodeAs(TqmSqlNode* aNode)
{
    if (!aNode) return nullptr;
    static const TqmClass target = T::StaticClass();
    for (TqmClass type = aNode->NodeClass(); type; type = type->ClassParent())
        if (type == target) return static_cast<T*>(aNode);
    return nullptr;
}

} // namespace qm
