/*
 * Answers whether a UTF-16 code unit belongs to at least one of a set of categories. Parse expands
 * the stored ranges into pages of 256 category sets, so a lookup costs two index steps and one set
 * intersection. All callers of the free functions share one table, which is filled by the first
 * lookup or earlier by qmLoadCharacterCategories.
 */
#include "foundation/qmllWideStringCategories.h"

namespace qm
{

namespace
{

// Built byte by byte, so neither the host's byte order nor the alignment of p matters.
std::uint32_t ReadU32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

} // namespace

bool TqmCharacterCategoryTable::Load()
{
    if (fLoaded.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> lock(fPadlock);
    // Another thread may have finished loading while this one waited for the lock.
    if (fLoaded.load(std::memory_order_relaxed)) return false;
    Parse();
    // Stored last and with release order: a thread that reads true without the lock also sees the
    // filled pages.
    fLoaded.store(true, std::memory_order_release);
    return true;
}

void TqmCharacterCategoryTable::Parse()
{
    std::size_t pos = 0;
    while (pos < fSize)
    {
        // A record cut short by the end of the data ends the table.
        if (fSize - pos < 5) break;
        const unsigned ordinal = fData[pos];
        const std::uint32_t count = ReadU32(fData + pos + 1);
        pos += 5;
        // Dividing the remaining size keeps a huge count from overflowing, as count * 8 could.
        if (count > (fSize - pos) / 8) break;
        const std::uint8_t* p = fData + pos;
        pos += std::size_t(count) * 8;

        // An ordinal the enumeration does not have names no range array and no bit; skip its record.
        if (ordinal >= unsigned(qmCharacterCategoryCount)) continue;

        TqmRangeArray ranges(count);
        for (std::uint32_t i = 0; i < count; ++i)
            ranges[i] = {ReadU32(p + 8 * i), ReadU32(p + 8 * i + 4)};

        for (const TqmRange& r : ranges)
        {
            if (r.rngStop < r.rngStart) continue;
            // Only the pages are capped: a range 0xFFF0..0x1000F marks 0xFFF0..0xFFFF here but
            // stays whole in fRanges.
            const std::uint32_t stop = r.rngStop < 0xFFFFu ? r.rngStop : 0xFFFFu;
            for (std::uint32_t cp = r.rngStart; cp <= stop; ++cp)
            {
                // U+0416 goes to page 4, slot 0x16.
                auto& page = fPages[cp >> 8];
                if (!page) page = std::make_unique<TqmCategoriesArray>(256);
                (*page)[cp & 0xFF].Include(ordinal);
            }
        }
        fRanges[ordinal] = std::move(ranges);
    }
}

bool TqmCharacterCategoryTable::CharInCategories(char16_t aChar, const TqmCharacterCategories& aCategories)
{
    if (!Loaded()) Load();
    const auto& page = fPages[aChar >> 8];
    if (!page) return false;
    return (*page)[aChar & 0xFF].Intersects(aCategories);
}

TqmCharacterCategoryTable& qmCharacterCategoryTable()
{
    static TqmCharacterCategoryTable table(qmUnicodeCategoriesResource, qmUnicodeCategoriesResourceSize);
    return table;
}

bool qmCharInCategories(char16_t aChar, const TqmCharacterCategories& aCategories)
{
    return qmCharacterCategoryTable().CharInCategories(aChar, aCategories);
}

void qmLoadCharacterCategories()
{
    qmCharacterCategoryTable().Load();
}

} // namespace qm
