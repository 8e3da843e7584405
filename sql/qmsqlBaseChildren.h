#pragma once
// The children a node owns. A child is created with the node as its parent (or re-parented to it) and
// is freed with it; copying a node clones its children under the copy. These helpers give the node
// operations that every composite node repeats (free, clone, compare, walk, stream) one form, so a
// node class states only which children it has and in which order they are written.
//
// Streamed form of a child list: int32 count, then each child as a node record.

#include "sql/qmsqlBase.h"
#include "sql/qmsqlBaseStreaming.h"

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace qm
{

// A clone of aChild under aParent as the class T; nil for nil.
template <class T> T* CloneChild(T* aChild, TqmSqlNode* aParent)
{
    if (!aChild) return nullptr;
    TqmSqlNode* clone = aChild->Clone(aParent);
    // A clone of the child's own class is a T as the child is, without a dynamic cast.
    if (clone->ClassType() == aChild->ClassType()) return static_cast<T*>(clone);
    if (auto* typed = dynamic_cast<T*>(clone)) return typed;
    TqmSqlNode::FreeNode(clone);
    throw EAssertionFailed(u"The clone of a " + aChild->ClassName() + u" has another class");
}

// Frees the child held in aField and puts aChild there.
template <class T> void ReplaceChild(T*& aField, T* aChild)
{
    T* old = aField;
    aField = aChild;
    TqmSqlNode::FreeNode(old);
}

inline void TraverseChild(TqmSqlNode* aChild, const TqmSqlCallback& Callback, void* UserData,
                          bool IncludeNested)
{
    if (aChild) aChild->Traverse(Callback, UserData, IncludeNested);
}

// The child's text, empty for nil.
inline std::u16string ChildText(TqmSqlNode* aChild)
{
    return aChild ? aChild->ToString() : std::u16string();
}

// A node record that must hold a T; nil after a False presence flag.
template <class T> T* ReadChildOpt(TqmSqlPSMReader& aStream, TqmSqlNode* aParent)
{
    return aStream.ReadBool() ? aStream.ReadNodeOf<T>(aParent) : nullptr;
}

// The pointers of a child list: one inline, more on the heap. Most lists of an expression tree hold one
// child (a value of one term, a term of one factor), so they allocate nothing of their own.
template <class T> class TqmSqlChildSlots
{
  public:
    TqmSqlChildSlots() = default;
    TqmSqlChildSlots(const TqmSqlChildSlots&) = delete;
    TqmSqlChildSlots& operator=(const TqmSqlChildSlots&) = delete;
    TqmSqlChildSlots(TqmSqlChildSlots&& aOther) noexcept { TakeFrom(aOther); }
    ~TqmSqlChildSlots() { Release(); }

    size_t size() const { return fSize; }
    bool empty() const { return fSize == 0; }
    T* const* begin() const { return fData; }
    T* const* end() const { return fData + fSize; }
    T* operator[](size_t aIndex) const { return fData[aIndex]; }

    void push_back(T* aItem)
    {
        if (fSize == fCapacity) Grow(fCapacity * 2);
        fData[fSize++] = aItem;
    }
    void insert(size_t aIndex, T* aItem)
    {
        if (fSize == fCapacity) Grow(fCapacity * 2);
        std::memmove(fData + aIndex + 1, fData + aIndex, (fSize - aIndex) * sizeof(T*));
        fData[aIndex] = aItem;
        ++fSize;
    }
    void erase(size_t aIndex)
    {
        std::memmove(fData + aIndex, fData + aIndex + 1, (fSize - aIndex - 1) * sizeof(T*));
        --fSize;
    }
    void reserve(size_t aCount)
    {
        if (aCount > fCapacity) Grow(aCount);
    }
    void clear()
    {
        Release();
        fData = fInline;
        fSize = 0;
        fCapacity = 1;
    }

  private:
    void Grow(size_t aCapacity)
    {
        T** data = new T*[aCapacity];
        std::memcpy(data, fData, fSize * sizeof(T*));
        Release();
        fData = data;
        fCapacity = aCapacity;
    }
    void Release()
    {
        if (fData != fInline) delete[] fData;
    }
    void TakeFrom(TqmSqlChildSlots& aOther)
    {
        fSize = aOther.fSize;
        fCapacity = aOther.fCapacity;
        if (aOther.fData == aOther.fInline)
        {
            fInline[0] = aOther.fInline[0];
            fData = fInline;
        }
        else
            fData = aOther.fData;
        aOther.fData = aOther.fInline;
        aOther.fSize = 0;
        aOther.fCapacity = 1;
    }

    T* fInline[1] = {nullptr};
    T** fData = fInline;
    size_t fSize = 0;
    size_t fCapacity = 1;
};

// An ordered list of owned children of class T.
template <class T> class TqmSqlChildList
{
  public:
    TqmSqlChildList() = default;
    TqmSqlChildList(const TqmSqlChildList&) = delete;
    TqmSqlChildList& operator=(const TqmSqlChildList&) = delete;
    ~TqmSqlChildList() { Clear(); }

    int32_t Count() const { return int32_t(fItems.size()); }
    bool Empty() const { return fItems.empty(); }
    T* operator[](int32_t aIndex) const { return fItems[size_t(aIndex)]; }
    T* Get(int32_t aIndex) const
    {
        if (aIndex < 0 || aIndex >= Count()) throw EAssertionFailed(u"Child index out of range");
        return fItems[size_t(aIndex)];
    }
    std::span<T* const> Items() const { return {fItems.begin(), fItems.size()}; }
    auto begin() const { return fItems.begin(); }
    auto end() const { return fItems.end(); }

    T* Add(T* aItem)
    {
        fItems.push_back(aItem);
        return aItem;
    }
    void Insert(int32_t aIndex, T* aItem)
    {
        if (aIndex < 0 || aIndex > Count()) throw EAssertionFailed(u"Child index out of range");
        fItems.insert(size_t(aIndex), aItem);
    }
    // Takes the child out without freeing it; False when it is not in the list.
    bool Remove(T* aItem)
    {
        for (size_t i = 0; i < fItems.size(); ++i)
            if (fItems[i] == aItem)
            {
                fItems.erase(i);
                return true;
            }
        return false;
    }
    // Frees the child at aIndex and takes it out.
    void Delete(int32_t aIndex)
    {
        T* item = Get(aIndex);
        fItems.erase(size_t(aIndex));
        TqmSqlNode::FreeNode(item);
    }
    void Clear()
    {
        // The children are freed after the list is empty, so a child's destructor finds it consistent.
        TqmSqlChildSlots<T> items(std::move(fItems));
        for (T* item : items)
            TqmSqlNode::FreeNode(item);
    }

    // Clears, then clones each of aSource's children under aParent.
    void CloneFrom(const TqmSqlChildList& aSource, TqmSqlNode* aParent)
    {
        Clear();
        fItems.reserve(aSource.fItems.size());
        for (T* item : aSource.fItems)
            fItems.push_back(CloneChild(item, aParent));
    }
    // Same count and each child equal to the child at the same place.
    bool EqualTo(const TqmSqlChildList& aOther) const
    {
        if (aOther.fItems.size() != fItems.size()) return false;
        for (size_t i = 0; i < fItems.size(); ++i)
            if (!TqmSqlNode::NodesIdentical(fItems[i], aOther.fItems[i])) return false;
        return true;
    }
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) const
    {
        for (T* item : fItems)
            item->Traverse(Callback, UserData, IncludeNested);
    }
    // The children's texts, aSeparator between two.
    std::u16string Join(std::u16string_view aSeparator) const
    {
        std::u16string text;
        for (size_t i = 0; i < fItems.size(); ++i)
        {
            if (i) text += aSeparator;
            text += fItems[i]->ToString();
        }
        return text;
    }
    void Save(TqmSqlPSMWriter& aStream) const
    {
        aStream.WriteInt(Count());
        for (T* item : fItems)
            aStream.WriteNode(*item);
    }
    void Load(TqmSqlPSMReader& aStream, TqmSqlNode* aParent)
    {
        Clear();
        for (int32_t count = aStream.ReadCount(qmSqlPSMMinNodeRecord); count > 0; --count)
            fItems.push_back(aStream.ReadNodeOf<T>(aParent));
    }

  private:
    TqmSqlChildSlots<T> fItems;
};

// Keeps a node being built until it is handed to its holder: a build that fails frees the node and
// what was attached to it.
template <class T> class TqmSqlNodeHold
{
  public:
    explicit TqmSqlNodeHold(T* aNode = nullptr) : fNode(aNode) {}
    TqmSqlNodeHold(const TqmSqlNodeHold&) = delete;
    TqmSqlNodeHold& operator=(const TqmSqlNodeHold&) = delete;
    ~TqmSqlNodeHold() { TqmSqlNode::FreeNode(fNode); }

    T* get() const { return fNode; }
    T* operator->() const { return fNode; }
    explicit operator bool() const { return fNode != nullptr; }
    void reset(T* aNode)
    {
        TqmSqlNode::FreeNode(fNode);
        fNode = aNode;
    }
    T* release() { return std::exchange(fNode, nullptr); }

  private:
    T* fNode;
};

} // namespace qm
