#pragma once
// Blowfish chained with an RC4 keystream, with a MAC over the plaintext. Stored tables depend on
// every detail here: the two byte-order choices in Blowfish (S0 is indexed by the least
// significant byte of F's input, key bytes are packed least significant first), the IV set-up
// that re-keys RC4, the chaining and the MAC.

#include "storage/qmllBaseCipher.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qm
{

using TqmRC4K = std::array<uint8_t, 256>;

// RC4: the published key schedule and output generator.
class TqmRC4 : public TqmObject
{
  public:
    TqmRC4() { SetKeys(nullptr, 0); }
    explicit TqmRC4(const std::string& aKey) { SetKeys(aKey.data(), aKey.size()); }
    ~TqmRC4() override;

    // Keys the permutation; an empty key leaves the identity.
    void SetKeys(const void* aKey, size_t aLen);
    // The key-schedule loop run over the current state with a 128- or 256-byte code.
    void Mix(const void* aCode, uint32_t aLen);
    // Back to the keyed permutation, then mixed with a 256-byte code.
    void Reset(const void* aCode256);
    // Next four output bytes, the first in bits 0-7.
    uint32_t KeyStream();

  private:
    uint8_t NextByte();

    TqmRC4K rcK{};
    TqmRC4K rcOrgK{};
    uint8_t rcI = 0;
    uint8_t rcJ = 0;
};

using TqmBlowfishP = std::array<uint32_t, 18>;
using TqmBlowfishS = std::array<std::array<uint32_t, 256>, 4>;

struct TqmBlowfishBlock
{
    uint32_t L = 0;
    uint32_t R = 0;
};

// Blowfish over a P-array and S-boxes. aPublishedOrder selects the published byte order
// (S0 by the most significant byte, key bytes packed most significant first); the stored
// format uses false. The published order exists so the tables can be checked.
template <bool aPublishedOrder>
void qmBlowfishKeySchedule(TqmBlowfishP& aP, TqmBlowfishS& aS, const void* aKey, size_t aLen);
template <bool aPublishedOrder>
void qmBlowfishEncipher(const TqmBlowfishP& aP, const TqmBlowfishS& aS, uint32_t& aL, uint32_t& aR);
template <bool aPublishedOrder>
void qmBlowfishDecipher(const TqmBlowfishP& aP, const TqmBlowfishS& aS, uint32_t& aL, uint32_t& aR);

class TqmBlowFishRC4 : public TqmBaseCipher
{
  public:
    explicit TqmBlowFishRC4(const std::string& aKey);
    ~TqmBlowFishRC4() override;

    // The class side of TqmBlowFishRC4.
    static TqmCipherClass ClassInfo();
    TqmCipherClass TheCipher() const override { return ClassInfo(); }

    void SetKeys(const std::string& aKey) override;
    void RandomIVBlock(void* aIV) override;
    void ResetIVBlock(const void* aIV) override;
    void Encode(void* aData, uint32_t aLen) override;
    void Decode(void* aData, uint32_t aLen) override;
    void Final(void* aMac) override;

    // IV set-up with a fresh random IV, which is returned.
    void RandomIV(uint32_t& aIVl, uint32_t& aIVr);
    // IV set-up with a given IV.
    void ResetIV(uint32_t aIVl, uint32_t aIVr);

    // Eight random bytes.
    static void GetRandom64(void* aData);

  private:
    // One Blowfish block under this cipher's key, without chaining or keystream.
    void EncipherBlock(uint32_t& aL, uint32_t& aR) const;
    void SetUpIV(uint32_t aIVl, uint32_t aIVr);

    std::string bfKey;
    TqmBlowfishP bfP{};
    TqmBlowfishS bfS{};
    std::unique_ptr<TqmRC4> bfRC4;
    TqmBlowfishBlock bfChk;
    TqmBlowfishBlock bfKSF;
    bool bfMustReset = true; // no IV set up yet
    uint32_t bfIVl = 0;
    uint32_t bfIVr = 0;
};

// Unit start and stop, reference-counted: the first start registers the class as key-wrap class
// "BlowfishRC4" and as alternative-mode class; the last stop undoes that and drops the process
// generator cipher.
void qmllBlowfishRC4Start();
void qmllBlowfishRC4Stop();

} // namespace qm
