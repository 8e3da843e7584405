#pragma once
// The ordered node list that many statements reuse (select lists, column lists, argument lists). It
// owns its items unless told otherwise. Its owner (the node given to the constructor) is the parent
// of cloned items.
//
// Streamed form: int32 count, then each item as a node record.

#include "sql/qmsqlBase.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qm
{

class TqmSqlNodeList : public TqmSqlNode
{
    QM_CLASS(TqmSqlNodeList)

  public:
    explicit TqmSqlNodeList(TqmSqlNode* AOwner);
    ~TqmSqlNodeList() override;

    // The node given to the constructor (or the one the list moved to).
    TqmSqlNode* ListOwner() const { return FListOwner; }
    void SetListOwner(TqmSqlNode* aOwner) { FListOwner = aOwner; }
    bool OwnsItems() const { return FOwnsItems; }
    void SetOwnsItems(bool aValue) { FOwnsItems = aValue; }
    int32_t Count() const { return int32_t(FList.size()); }
    void Reserve(int32_t aCount) { FList.reserve(size_t(aCount)); }

    // Appends Item and returns it.
    virtual TqmSqlNode* Add(TqmSqlNode* Item);
    void Insert(int32_t Index, TqmSqlNode* Item);
    // -1 when absent.
    int32_t IndexOf(const TqmSqlNode* Item) const;
    TqmSqlNode* GetItem(int32_t Index) const;
    // Frees the items when the list owns them.
    void Clear();

    // Clears, then appends a clone of each of Source's items under this list's owner.
    void Assign(TqmSqlNode& Source) override;
    // Same count and each item equal to the item at the same place.
    bool Equals(TqmSqlNode* ANode) override;
    static bool Identical(TqmSqlNodeList* List1, TqmSqlNodeList* List2);
    // The items' texts separated by ", ".
    std::u16string ToString() override;
    // Only the items' traversals: the list does not report itself.
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

  protected:
    std::vector<TqmSqlNode*> FList;

  private:
    TqmSqlNode* FListOwner;
    bool FOwnsItems = true;
};

} // namespace qm
