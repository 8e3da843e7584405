#pragma once
// Unicode category membership of Basic Multilingual Plane characters, from the category table the
// engine carries (foundation/qmllWideStringCategoriesData.cpp, built by tools/gen_unicode_categories).

#include "foundation/qmllWideString.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qm
{

struct TqmRange
{
    std::uint32_t rngStart;
    std::uint32_t rngStop;
};
using TqmRangeArray = std::vector<TqmRange>;
using TqmCategoriesArray = std::vector<TqmCharacterCategories>;

// The category table. Records, little-endian, to the end of the data: 1 byte category ordinal,
// 4 bytes range count n, then n ranges of 4 bytes start and 4 bytes stop (inclusive code points).
// The data is read on first use, once, whichever thread gets there first.
class TqmCharacterCategoryTable
{
  public:
    TqmCharacterCategoryTable(const std::uint8_t* aData, std::size_t aSize) : fData(aData), fSize(aSize) {}
    TqmCharacterCategoryTable(const TqmCharacterCategoryTable&) = delete;
    TqmCharacterCategoryTable& operator=(const TqmCharacterCategoryTable&) = delete;

    // Reads the data unless that is done already; True for the one call that did the reading.
    bool Load();
    bool Loaded() const { return fLoaded.load(std::memory_order_acquire); }

    // True when aChar belongs to at least one of aCategories.
    bool CharInCategories(char16_t aChar, const TqmCharacterCategories& aCategories);

    // The ranges stored for a category (empty before loading and for categories without characters);
    // they may reach beyond U+FFFF, though only BMP characters are looked up.
    const TqmRangeArray& Ranges(TqmCharacterCategory aCategory) const { return fRanges.at(aCategory); }

  private:
    void Parse();

    const std::uint8_t* fData;
    std::size_t fSize;
    std::mutex fPadlock;
    std::atomic<bool> fLoaded{false};
    std::array<TqmRangeArray, qmCharacterCategoryCount> fRanges;
    // Page p holds the sets of the characters p*256 .. p*256+255; empty pages stay unallocated.
    std::array<std::unique_ptr<TqmCategoriesArray>, 256> fPages;
};

// The process-wide table over the built-in data.
bool qmCharInCategories(char16_t aChar, const TqmCharacterCategories& aCategories);
void qmLoadCharacterCategories();
TqmCharacterCategoryTable& qmCharacterCategoryTable();

// The built-in data and the Unicode version it was generated from.
extern const std::uint8_t qmUnicodeCategoriesResource[];
extern const std::size_t qmUnicodeCategoriesResourceSize;
extern const char qmUnicodeCategoriesVersion[];

} // namespace qm
