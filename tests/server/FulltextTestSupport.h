#pragma once
// Reads what a full-text index's bit-array token index holds, for tests that compare it with a model.

#include "foundation/qmllStreams.h"
#include "storage/qmsdKeyEngineToken.h"
#include "storage/qmseBlobEngineBase.h"
#include "storage/qmseFulltextEngineTable.h"
#include "storage/qmsrIndexEngineBase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace qm::test
{

// (segment, token, field) -> the bits of its array.
using TBitKey = std::tuple<uint16_t, std::u16string, int16_t>;
using TBitArrays = std::map<TBitKey, std::set<uint32_t>>;

struct TBitArrayIndex
{
    TBitArrays Arrays;
    // Each key's array BLOB, from the forward and from the reverse index (tokens turned back).
    std::map<TBitKey, int64_t> Forward, Reverse;
};

// The direct key of a token search in a buffer of aLength bytes: the character count, then the
// UTF-16 characters.
inline std::vector<uint8_t> TokenSearchKey(std::u16string_view aText, size_t aLength)
{
    std::vector<uint8_t> key(aLength, 0);
    const auto count = uint16_t(aText.size());
    std::memcpy(key.data(), &count, 2);
    std::memcpy(key.data() + 2, aText.data(), aText.size() * 2);
    return key;
}

// The bit arrays of the engine's first full-text index as aTrans sees them, read through the forward
// index; every array's stored count must match its bits.
inline TBitArrayIndex ReadBitArrays(TqmFulltextTableEngine* aEngine, TqmBaseTransaction* aTrans)
{
    TBitArrayIndex result;
    auto* bits =
        static_cast<TqmBitArrayTokenIndexTableEngine*>(aEngine->FulltextIndices()[0]->fiteGetTokenIndex(1));
    for (TqmBaseIndexEngine* index : {bits->IndexEngine(), bits->ReverseIndexEngine()})
    {
        auto* keys = static_cast<TqmBitArrayTokenKeyEngine*>(index->KeyEngine());
        TqmBaseIndexPath* path = index->CreateIndexPath();
        path->SetToBof();
        while (index->NextKey(aTrans, path, nullptr))
        {
            std::u16string token = keys->TokenText(path->Key);
            if (keys->Reverse()) std::reverse(token.begin(), token.end());
            const TBitKey key{uint16_t(keys->KeyAsVariant(path->Key, 0).AsInt64()), token,
                              int16_t(keys->KeyAsVariant(path->Key, 2).AsInt64())};
            EXPECT_TRUE((keys->Reverse() ? result.Reverse : result.Forward).emplace(key, path->RefNr).second);
        }
        qmFree(path);
    }
    for (const auto& [key, blob] : result.Forward)
    {
        TqmMemoryStream stream;
        EXPECT_EQ(aEngine->BlobEngine()->Read(aTrans, blob, 0, 0xFFFFFFFFu, nullptr, stream), 0u);
        const auto* data = static_cast<const uint8_t*>(stream.Memory());
        uint32_t count = 0;
        std::memcpy(&count, data, 4);
        std::set<uint32_t>& set = result.Arrays[key];
        for (uint32_t byte = 4; byte < stream.Size(); ++byte)
            for (uint32_t bit = 0; bit < 8; ++bit)
                if (data[byte] >> bit & 1) set.insert((byte - 4) * 8 + bit);
        EXPECT_EQ(count, set.size()) << "the count of an array";
    }
    return result;
}

} // namespace qm::test
