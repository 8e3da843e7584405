#pragma once
// A test-only text form of a parsed node tree, one node per line, for golden comparisons: the class,
// its fields (token records as their source text, names and flags), then its children indented, each
// labelled with the field that holds it. A node whose parent is not the node that holds it is marked
// "^" and its parent's class, so the goldens also pin the parent rules of tree construction.

#include "sql/qmsqlBase.h"

#include <string>

namespace qm::sqltest
{

// The tree below aNode (aNode's own parent is not checked).
std::string DumpTree(TqmSqlNode* aNode);

} // namespace qm::sqltest
