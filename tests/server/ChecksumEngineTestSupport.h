/*
 * Hashes blocks into four-byte cookies and folds these into a running checksum, while the data
 * itself is only copied. Reading a block refreshes its cookie; rewriting it uses that cookie to
 * take the old bytes out of the checksum before the new hash goes in. The class object creates
 * engines and is what the registration hands to the engine registry.
 */
#pragma once
// An encryption engine that enciphers nothing and keeps a table checksum: the XOR of a hash of every
// block's bytes (the block's cookie). Registered as "Checksummed" while a TChecksumEngineRegistration
// lives, for tests of checksum verification.

#include "foundation/qmllUtils.h"
#include "storage/qmsrEncryptionEngineBase.h"

#include <cstring>
#include <vector>

namespace qm::test
{

namespace checksum_engine
{

inline uint32_t Hash(const void* aBlock, uint32_t aLength)
{
    // Adding the length gives blocks with equal qmElfHash values but different lengths different
    // results; the arithmetic wraps at 32 bits.
    return qmElfHash(aBlock, aLength) * 2654435761u + aLength;
}
// XOR undoes itself, so the same call adds a value or removes it. The low byte goes first:
// 0x01020304 changes bytes 0 to 3 by 04, 03, 02, 01. aChecksum must hold at least four bytes, as
// the size isn't checked here.
inline void Fold(std::vector<uint8_t>& aChecksum, uint32_t aValue)
{
    for (int i = 0; i < 4; ++i)
        aChecksum[size_t(i)] ^= uint8_t(aValue >> (8 * i));
}
inline uint32_t CookieValue(const std::vector<uint8_t>& aCookie)
{
    uint32_t value = 0;
    // A cookie of another size, such as an empty one, counts as 0, and folding 0 leaves the
    // checksum unchanged.
    if (aCookie.size() == 4) std::memcpy(&value, aCookie.data(), 4);
    return value;
}

} // namespace checksum_engine

class TChecksumEngine : public TqmBaseEncryptionEngine
{
  public:
    TqmEncryptionEngineClassRef ClassType() const override;
    void CodeBlock(const void* aIn, void* aOut, uint32_t aLength, uint32_t) override
    {
        if (aIn != aOut) std::memmove(aOut, aIn, aLength);
    }
    void DecodeBlock(void*, uint32_t, uint32_t) override {}
    void beeAddChecksumForBlock(const void* aBlock, uint32_t aLength, uint32_t,
                                std::vector<uint8_t>& aChecksum) override
    {
        checksum_engine::Fold(aChecksum, checksum_engine::Hash(aBlock, aLength));
    }
    // Gives the same contribution as hashing the block again, provided the cookie matches its
    // current bytes.
    void beeAddChecksumForCookie(const std::vector<uint8_t>& aCookie, uint32_t,
                                 std::vector<uint8_t>& aChecksum) override
    {
        checksum_engine::Fold(aChecksum, checksum_engine::CookieValue(aCookie));
    }
    void CodeBlockEx(const void* aIn, void* aOut, uint32_t aLength, uint32_t, std::vector<uint8_t>& aCookie,
                     std::vector<uint8_t>& aChecksum) override
    {
        // The block's old bytes leave the checksum, its new ones enter it.
        checksum_engine::Fold(aChecksum, checksum_engine::CookieValue(aCookie));
        const uint32_t value = checksum_engine::Hash(aIn, aLength);
        checksum_engine::Fold(aChecksum, value);
        // The cookie must now describe the new bytes, or the next rewrite would remove the wrong
        // value.
        aCookie.assign(4, 0);
        std::memcpy(aCookie.data(), &value, 4);
        CodeBlock(aIn, aOut, aLength, 0);
    }
    void DecodeBlockEx(void* aBlock, uint32_t aLength, uint32_t, std::vector<uint8_t>& aCookie) override
    {
        const uint32_t value = checksum_engine::Hash(aBlock, aLength);
        aCookie.assign(4, 0);
        std::memcpy(aCookie.data(), &value, 4);
    }
};

class TChecksumEngineClass : public TqmEncryptionEngineClass
{
  public:
    const char16_t* ClassName() const override { return u"TChecksumEngine"; }
    TqmBaseEncryptionEngine* Create(const std::u16string&, bool, bool, uint8_t*,
                                    const TqmUnicodeStrings&) const override
    {
        return qmNew<TChecksumEngine>();
    }
    // Matches the four bytes that Fold changes.
    uint32_t beeChecksumSize() const override { return 4; }
};

inline const TChecksumEngineClass gChecksumClass;

// Defined down here because it needs gChecksumClass, whose Create in turn needs the complete
// engine type.
inline TqmEncryptionEngineClassRef TChecksumEngine::ClassType() const
{
    return &gChecksumClass;
}

// The engine's name in a dictionary while the registration lives.
inline constexpr const char16_t* cChecksumEngineName = u"Checksummed";

struct TChecksumEngineRegistration
{
    TChecksumEngineRegistration()
    {
        TqmBaseEncryptionEngine::Register(&gChecksumClass, cChecksumEngineName, false, 0);
    }
    ~TChecksumEngineRegistration() { TqmBaseEncryptionEngine::Unregister(&gChecksumClass); }
    // A copy's destructor would unregister the class a second time.
    TChecksumEngineRegistration(const TChecksumEngineRegistration&) = delete;
    TChecksumEngineRegistration& operator=(const TChecksumEngineRegistration&) = delete;
};

} // namespace qm::test
