#pragma once
// The table encryption engine "sy3fPpxucqv": every block except block 0 is enciphered with the
// Blowfish/RC4 cipher under a fresh IV, and IV and MAC take the last 16 bytes of the block. The blocks
// are keyed with a random 16-byte data key kept in block 0, wrapped under the table password.
//
// Key header (48 bytes, the engine's header area in block 0):
//   0 salt (16)   16 IV, first word   20 IV, second word   24 data key, enciphered (16)   40 MAC (8)
// The wrapping key is the salt followed by the password in the system code page (or by the side's
// built-in key when there is no password).
//
// Block trailer of an enciphered image of n bytes:
//   0 .. n-17 the block contents, enciphered   n-16 IV (two words)   n-8 MAC

#include "storage/qmllBlowfishRC4.h"
#include "storage/qmsrEncryptionEngineBase.h"

#include "foundation/qmllSync.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmBlowfishRC4EncryptionEngineException, EqmBaseEncryptionEngineException)

inline constexpr char16_t qmBlowfishRC4EngineName[] = u"sy3fPpxucqv";

// Sizes and offsets of the stored format.
inline constexpr uint32_t qmbeeKeyHeaderSize = 48;
inline constexpr uint32_t qmbeeTrailerSize = 16;
inline constexpr size_t qmbeeSalt = 0;
inline constexpr size_t qmbeeSaltSize = 16;
inline constexpr size_t qmbeeIVLow = 16;
inline constexpr size_t qmbeeIVHigh = 20;
inline constexpr size_t qmbeeWrappedKey = 24;
inline constexpr size_t qmbeeDataKeySize = 16;
inline constexpr size_t qmbeeKeyMac = 40;

class TqmBlowfishRC4EncryptionEngine;

// A pooled block cipher keyed with its engine's block key.
class TqmOwnedBlowFishRC4 : public TqmBlowFishRC4
{
  public:
    explicit TqmOwnedBlowFishRC4(TqmBlowfishRC4EncryptionEngine* aOwner);

    // Back into the owner's pool.
    void Recycle();

  private:
    TqmBlowfishRC4EncryptionEngine* obfOwner;
};

class TqmBlowfishRC4EncryptionEngine : public TqmBaseEncryptionEngine
{
  public:
    ~TqmBlowfishRC4EncryptionEngine() override;

    void CodeBlock(const void* aBlockIn, void* aBlockOut, uint32_t aBlockLen, uint32_t aRandomizer) override;
    void DecodeBlock(void* aBlock, uint32_t aBlockLen, uint32_t aRandomizer) override;
    uint32_t AuthenticatePassword(const TqmUnicodeStrings& aPasswords) override;
    std::u16string ExtractPassword() override;
    void ChangePassword(uint8_t* aHeader, const std::u16string& aNewPassword) override;
    bool AdoptPassword(const uint8_t* aHeader, const std::u16string& aPassword) override;

    // The side's built-in key.
    virtual std::string DefaultKey() const = 0;

    // Ciphers made so far (pooled or in use).
    int32_t CipherCount() const { return beeCipherCount.load(std::memory_order_relaxed); }

  protected:
    TqmBlowfishRC4EncryptionEngine();

  private:
    friend class TqmBlowfishRC4EncryptionEngineClass;
    friend class TqmOwnedBlowFishRC4;

    // Keys the engine from the key header (creating it for a new table); 0 or a result code.
    uint32_t SetUpKeys(const TqmUnicodeStrings& aPasswords, bool aCreating, uint8_t* aHeader);
    // The password's bytes in the system code page; false when the code page cannot hold it exactly.
    static bool PasswordBytes(const std::u16string& aPassword, std::string& aBytes);
    // New salt and IV, the data key wrapped under salt and aKey.
    void WrapDataKey(uint8_t* aHeader, const std::string& aKey);
    // True (and beeDerivedKey set) when salt and aKey unwrap the data key with a matching MAC.
    bool UnwrapDataKey(const uint8_t* aHeader, const std::string& aKey);
    TqmOwnedBlowFishRC4* Acquire();
    void Recycle(TqmOwnedBlowFishRC4* aCipher);

    std::string beeDerivedKey;
    std::string beeUsedKey;
    // The pool of ready block ciphers (lock-free).
    TqmThreadSafeStack* beeBlowfishCache = nullptr;
    std::string beeBlowfishKey;
    std::atomic<int32_t> beeCipherCount{0};
};

class TqmUserBlowfishRC4EncryptionEngine : public TqmBlowfishRC4EncryptionEngine
{
  public:
    static TqmEncryptionEngineClassRef ClassInfo();
    TqmEncryptionEngineClassRef ClassType() const override { return ClassInfo(); }
    std::string DefaultKey() const override;
};

class TqmServerBlowfishRC4EncryptionEngine : public TqmBlowfishRC4EncryptionEngine
{
  public:
    static TqmEncryptionEngineClassRef ClassInfo();
    TqmEncryptionEngineClassRef ClassType() const override { return ClassInfo(); }
    std::string DefaultKey() const override;
};

// Unit start and stop, reference-counted: the first start registers both sides under
// "sy3fPpxucqv" (and starts the cipher unit), the last stop unregisters them.
void qmseEncryptionEngineBlowfishRC4Start();
void qmseEncryptionEngineBlowfishRC4Stop();

} // namespace qm
