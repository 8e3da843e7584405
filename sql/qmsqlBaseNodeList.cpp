/*
 * Keeps an ordered vector of node pointers and carries out the node operations by calling the same
 * operation on the items in order. Assign and LoadFromStream both empty the list and refill it
 * through the virtual Add, so a descendant that overrides Add sees those items too. The destructor
 * and Clear share one path, where the ownership flag decides whether items are freed.
 */
#include "sql/qmsqlBaseNodeList.h"

#include "sql/qmsqlBaseStreaming.h"

#include <algorithm>

namespace qm
{

QM_SQL_NODE_CLASS_INFO(TqmSqlNodeList, TqmSqlNode)

TqmSqlNodeList::TqmSqlNodeList(TqmSqlNode* AOwner) : TqmSqlNode(AOwner), FListOwner(AOwner) {}

TqmSqlNodeList::~TqmSqlNodeList()
{
    Clear();
}

TqmSqlNode* TqmSqlNodeList::Add(TqmSqlNode* Item)
{
    FList.push_back(Item);
    return Item;
}

void TqmSqlNodeList::Insert(int32_t Index, TqmSqlNode* Item)
{
    // Index may equal Count(), which appends: with three items 0 to 3 are accepted, while GetItem
    // stops at 2.
    if (Index < 0 || Index > Count()) throw EAssertionFailed(u"Node list insert index out of range");
    FList.insert(FList.begin() + Index, Item);
}

int32_t TqmSqlNodeList::IndexOf(const TqmSqlNode* Item) const
{
    auto found = std::find(FList.begin(), FList.end(), Item);
    return found == FList.end() ? -1 : int32_t(found - FList.begin());
}

TqmSqlNode* TqmSqlNodeList::GetItem(int32_t Index) const
{
    if (Index < 0 || Index >= Count()) throw EAssertionFailed(u"Node list index out of range");
    return FList[size_t(Index)];
}

void TqmSqlNodeList::Clear()
{
    // The items move to a local vector first, so the list is already empty while they are being
    // freed. Without ownership the pointers are just dropped.
    std::vector<TqmSqlNode*> items = std::move(FList);
    FList.clear();
    if (FOwnsItems)
        for (TqmSqlNode*& item : items)
            FreeNode(item);
}

void TqmSqlNodeList::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlNodeList>(Source);
    Clear();
    for (TqmSqlNode* item : source.FList)
        Add(item->Clone(FListOwner));
}

bool TqmSqlNodeList::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlNodeList*>(ANode);
    // Equal counts let the loop index both lists with one i; a nil ANode fails the cast and gives
    // False.
    if (!other || other->Count() != Count()) return false;
    for (size_t i = 0; i < FList.size(); ++i)
        if (!FList[i]->Equals(other->FList[i])) return false;
    return true;
}

bool TqmSqlNodeList::Identical(TqmSqlNodeList* List1, TqmSqlNodeList* List2)
{
    return NodesIdentical(List1, List2);
}

std::u16string TqmSqlNodeList::ToString()
{
    std::u16string text;
    for (size_t i = 0; i < FList.size(); ++i)
        text += (i ? u", " : u"") + FList[i]->ToString();
    return text;
}

void TqmSqlNodeList::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    for (TqmSqlNode* item : FList)
        item->Traverse(Callback, UserData, IncludeNested);
}

void TqmSqlNodeList::LoadFromStream(TqmSqlPSMReader& Stream)
{
    Clear();
    // Items read here get the list itself as parent, unlike the clones in Assign, which get
    // FListOwner.
    for (int32_t count = Stream.ReadCount(qmSqlPSMMinNodeRecord); count > 0; --count)
        Add(Stream.ReadNode(this));
}

void TqmSqlNodeList::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteInt(Count());
    for (TqmSqlNode* item : FList)
        Stream.WriteNode(*item);
}

} // namespace qm
