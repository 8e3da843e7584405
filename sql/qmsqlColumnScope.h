#pragma once
// Which base tables a column reference of a stored statement may name, from the statement's text
// alone (no table is opened): the dependency questions of views, routines and triggers ask it before
// a column is dropped, renamed or recast. A qualifier is looked up among the FROM items (and the target
// of UPDATE and DELETE) of the reference's own query block, then of the blocks around it; a name
// without qualifier may belong to any named table of its own block or of a block around it, since
// which of them has the column is not known here.

#include <string>

namespace qm
{

class TqmSqlNode;

// The column reference written at aNode with qualifier aQualifier (empty when none) may name a column
// of the table aTableName. A qualifier no block knows (OLD and NEW of a trigger, say) is compared with
// the table name as written.
bool qmSqlReferenceMayNameTable(TqmSqlNode* aNode, const std::u16string& aQualifier,
                                const std::u16string& aTableName);

} // namespace qm
