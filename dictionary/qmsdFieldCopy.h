#pragma once
// Copying one field's bytes out of or into a record image on the per-record paths (a scan reading a
// field in place, a record mapper's plain copies). Most fields are 1, 2, 4 or 8 bytes wide; a copy of
// a constant width compiles to a single move, where a copy of a run-time width is a library call.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qm
{

// Copies aLength bytes; the ranges do not overlap.
inline void qmCopyFieldBytes(void* aTarget, const void* aSource, size_t aLength)
{
    switch (aLength)
    {
    case 1:
        std::memcpy(aTarget, aSource, 1);
        return;
    case 2:
        std::memcpy(aTarget, aSource, 2);
        return;
    case 4:
        std::memcpy(aTarget, aSource, 4);
        return;
    case 8:
        std::memcpy(aTarget, aSource, 8);
        return;
    default:
        std::memcpy(aTarget, aSource, aLength);
        return;
    }
}

} // namespace qm
