#pragma once
// Small helpers shared by the descriptor units: freeing owned items from destructors, name
// comparisons and the messages every container raises.

#include "foundation/qmllMemoryManager.h"
#include "platform/Nls.h"

#include <string_view>
#include <utility>
#include <vector>

namespace qm
{

inline constexpr char16_t SqmIndexOutOfBounds[] = u"Index out of bounds: %d";
inline constexpr char16_t SqmClassNotSupported[] = u"%s class is not supported: %s";

// Frees an owned object from a destructor: a refused two-phase release still destroys it.
template <class T> void qmFreeQuietly(T*& aObject) noexcept
{
    T* object = std::exchange(aObject, nullptr);
    if (!object) return;
    try
    {
        qmFree(object);
    }
    catch (...)
    {
        delete object;
    }
}

// Frees owned objects, last first. An object that refuses stays in the list with those before it.
template <class T> void qmFreeAll(std::vector<T*>& aObjects)
{
    while (!aObjects.empty())
    {
        T* object = aObjects.back();
        static_cast<TqmObject*>(object)->BeforeDestruction();
        aObjects.pop_back();
        delete object;
    }
}

template <class T> void qmFreeAllQuietly(std::vector<T*>& aObjects) noexcept
{
    std::vector<T*> objects;
    objects.swap(aObjects);
    for (auto it = objects.rbegin(); it != objects.rend(); ++it)
        qmFreeQuietly(*it);
}

// Names in the dictionary compare without regard to letter case.
inline bool qmSameName(std::u16string_view a, std::u16string_view b)
{
    return CompareOrdinal(a, b, true) == 0;
}

} // namespace qm
