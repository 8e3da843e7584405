#pragma once
// Block allocation of table files and the child header directory. Every block of a file is handed out
// and taken back through block 0, whatever header access asks (a child header access forwards).
//
// Old format ("QM!1"): freed blocks form a chain of "DEAD" blocks, head at 24 and count at 28 of
// block 0, each block's next at 16.
//
// Current format ("QM!2"): up to 20 free block numbers in the array at 104 of block 0 (count at 28),
// the rest in a chain of free-block map blocks (head at 24; 0xFFFFFFFF = none):
//   "FBMH" (owner 0x7FFFFFFF): 16 next map block, 20 capacity, 24 count, 28 entries (u32)
// Allocation takes the array's last entry; an empty array is refilled to 15 from the head map block,
// and a full one (20) spills down to 5 into it. A map block emptied by a refill is itself the new
// block; a spill that finds no room makes the block being freed the new head map block.
//
// Child header directory (current format): the header section "SubHeaders" of block 0 (253 bytes:
// 31 entries {ID i32, block u32} sorted by ID, the first overflow block at 248 (0 = none), the
// count at 252), continued by a chain of overflow blocks:
//   "CHOF" (owner 0x7FFFFFFE): 16 next (0 = none), 20 capacity (u16), 22 count (u16), 24 entries
// IDs ascend strictly over the section and the whole chain.
//
// Everything read from these structures is checked before it is used: a damaged file gives the
// corruption error (8961 for block 0, 8962 for the map and overflow blocks).

#include "storage/qmseHeaderAccess.h"

#include <string_view>

namespace qm
{

// Free-block map block.
inline constexpr size_t qmfbmNext = 16;
inline constexpr size_t qmfbmCapacity = 20;
inline constexpr size_t qmfbmCount = 24;
inline constexpr size_t qmfbmEntries = 28;

// The free-block array of block 0 holds 20 entries; a refill fills it to 15, a spill leaves 5.
inline constexpr uint32_t qmFreeArrayCapacity = 20;
inline constexpr uint32_t qmFreeArrayRefill = 15;
inline constexpr uint32_t qmFreeArrayKeep = 5;

// Old format: the next block of the free chain inside a "DEAD" block.
inline constexpr size_t qmdeadNext = 16;

// The "SubHeaders" section.
inline constexpr std::string_view qmSubHeadersSection = "SubHeaders";
inline constexpr uint8_t qmSubHeadersSize = 253;
inline constexpr size_t qmshOverflow = 248;
inline constexpr size_t qmshCount = 252;
inline constexpr uint32_t qmshCapacity = 31;

// Child header overflow block.
inline constexpr size_t qmchoNext = 16;
inline constexpr size_t qmchoCapacity = 20;
inline constexpr size_t qmchoCount = 22;
inline constexpr size_t qmchoEntries = 24;

// Directory entries, 8 bytes each.
inline constexpr size_t qmDirectoryEntrySize = 8;

// Capacities by usable block size.
constexpr uint32_t qmFreeBlockMapCapacity(uint32_t aUsable)
{
    return (aUsable - qmfbmEntries) / 4;
}
constexpr uint32_t qmChildOverflowCapacity(uint32_t aUsable)
{
    return (aUsable - qmchoEntries) / qmDirectoryEntrySize;
}

} // namespace qm
