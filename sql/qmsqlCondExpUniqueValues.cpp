#include "sql/qmsqlCondExpUniqueValues.h"

#include "platform/Bcd.h"
#include "sql/qmsqlCondExpTypes.h"

#include <functional>

namespace qm
{

namespace
{

constexpr size_t cInitialSize = 64;

bool IsText(TVarType aType)
{
    return aType == varOleStr || aType == varString;
}

// The kinds HashSqlVariant gives no hash of their own.
uint32_t ExtraHash(const Variant& aValue)
{
    switch (aValue.VarType())
    {
    case varUInt64:
        return uint32_t(aValue.VUInt64() ^ (aValue.VUInt64() >> 32));
    case varFMTBcd:
    {
        // Equal values of different scale hash alike: the decimal text without trailing zeros.
        std::u16string text = BcdToStr(aValue.VBcd(), u'.');
        if (text.find(u'.') != std::u16string::npos)
        {
            while (text.back() == u'0')
                text.pop_back();
            if (text.back() == u'.') text.pop_back();
        }
        if (text == u"-0") text = u"0";
        return uint32_t(std::hash<std::u16string>()(text));
    }
    default:
        return 0;
    }
}

} // namespace

TqmSqlUniqueVariantList::TqmSqlUniqueVariantList(TqmLocaleDescriptor* aLocaleDesc) : FLocaleDesc(aLocaleDesc)
{
    GetCompareLocale(aLocaleDesc, aLocaleDesc, fLcid, fFlags);
}

uint32_t TqmSqlUniqueVariantList::Hash(const Variant& aValue) const
{
    const uint32_t hash = HashSqlVariant(aValue, FLocaleDesc) ^ ExtraHash(aValue);
    // Spread the low bits, which pick the slot.
    return hash * 0x9E3779B1u ^ (hash >> 15);
}

bool TqmSqlUniqueVariantList::Same(const Variant& a, const Variant& b) const
{
    // A text never equals a number here: comparing them would convert, and may fail.
    if (IsText(a.VarType()) != IsText(b.VarType())) return false;
    return CompareVariantsFast(a, b, fLcid, fFlags) == qmSqlCmpEqual;
}

bool TqmSqlUniqueVariantList::AddValue(const Variant& aValue)
{
    // 8-bit texts are kept as wide texts, so that they hash and compare by the locale as those do.
    const Variant value = aValue.VarType() == varString ? Variant(aValue.AsString()) : aValue;
    if ((fCount + 1) * 2 > fEntries.size()) Grow();
    const uint32_t hash = Hash(value);
    const size_t mask = fEntries.size() - 1;
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask)
    {
        TEntry& entry = fEntries[slot];
        if (!entry.Used)
        {
            entry = {hash, true, value};
            ++fCount;
            return true;
        }
        if (entry.Hash == hash && Same(entry.Value, value)) return false;
    }
}

void TqmSqlUniqueVariantList::Grow()
{
    std::vector<TEntry> old(std::max(cInitialSize, fEntries.size() * 2));
    old.swap(fEntries);
    const size_t mask = fEntries.size() - 1;
    for (TEntry& entry : old)
        if (entry.Used)
        {
            size_t slot = entry.Hash & mask;
            while (fEntries[slot].Used)
                slot = (slot + 1) & mask;
            fEntries[slot] = std::move(entry);
        }
}

void TqmSqlUniqueVariantList::Clear()
{
    std::vector<TEntry>().swap(fEntries);
    fCount = 0;
}

} // namespace qm
