/*
 * Reads the current record id of each source table into the scratch key fEntry, then looks that
 * key up in, or adds it to, a chained hash. Nodes sit in one vector and link by index, so the
 * vector may reallocate freely. Add the tables before the first entry: keys stored earlier would
 * be shorter and match no later combination.
 */
#include "sql/qmsqlRecordHash.h"

#include "sql/qmsqlProxiesTable.h"

#include <bit>

namespace qm
{

namespace
{

constexpr uint32_t cInitialBuckets = 1021;

uint32_t Fold(int64_t aValue)
{
    const auto bits = uint64_t(aValue);
    return uint32_t(bits) ^ uint32_t(bits >> 32);
}

} // namespace

TqmNRecordHash::TqmNRecordHash() : bhtTable(cInitialBuckets, -1) {}

void TqmNRecordHash::AddTable(TqmSqlTableProxy* SourceTable)
{
    FSourceTables.push_back(SourceTable);
    ++EntrySlots;
}

void TqmNRecordHash::CurrentEntry()
{
    fEntry.resize(size_t(EntrySlots));
    for (int32_t i = 0; i < EntrySlots; ++i)
        fEntry[size_t(i)] = FSourceTables[size_t(i)]->GetCurrentRecordID();
}

// The rotation makes the order of ids count: {1, 2} gives 2 ^ 2 = 0, while {2, 1} gives 1 ^ 4 = 5.
uint32_t TqmNRecordHash::Hash(const std::vector<int64_t>& aKey) const
{
    if (aKey.empty()) return 0;
    uint32_t h = Fold(aKey[0]);
    for (size_t i = 1; i < aKey.size(); ++i)
        h = Fold(aKey[i]) ^ std::rotl(h, 1);
    return h;
}

int32_t TqmNRecordHash::Find(const std::vector<int64_t>& aKey, uint32_t aBucket) const
{
    for (int32_t node = bhtTable[aBucket]; node >= 0; node = fNodes[size_t(node)].hnNext)
        if (fNodes[size_t(node)].hnKey == aKey) return node;
    return -1;
}

void TqmNRecordHash::Add()
{
    CurrentEntry();
    const uint32_t bucket = Hash(fEntry) % uint32_t(bhtTable.size());
    if (Find(fEntry, bucket) >= 0) return;
    fNodes.push_back({fEntry, bhtTable[bucket]});
    bhtTable[bucket] = int32_t(fNodes.size() - 1);
    ++bhtCount;
    // With 1021 buckets, the 4085th entry triggers the growth.
    if (size_t(bhtCount) > 4 * bhtTable.size()) Grow();
}

bool TqmNRecordHash::Exists()
{
    CurrentEntry();
    return Find(fEntry, Hash(fEntry) % uint32_t(bhtTable.size())) >= 0;
}

void TqmNRecordHash::Grow()
{
    size_t count = 2 * bhtTable.size() + 1;
    // Keeps the odd count off multiples of 3: 1021 leads to 2043, which is divisible by 3 and
    // becomes 2045.
    if (count % 3 == 0) count += 2;
    bhtTable.assign(count, -1);
    // The nodes stay where they are; only their links are rebuilt, since each bucket depends on
    // the new count.
    for (size_t node = 0; node < fNodes.size(); ++node)
    {
        const uint32_t bucket = Hash(fNodes[node].hnKey) % uint32_t(count);
        fNodes[node].hnNext = bhtTable[bucket];
        bhtTable[bucket] = int32_t(node);
    }
}

} // namespace qm
