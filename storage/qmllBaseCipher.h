#pragma once
// Abstract block cipher with built-in authentication: enciphers a buffer under a fresh IV and
// yields a MAC, or deciphers under a given IV and checks the MAC. On top of that: transport,
// storage and key-wrap modes, the key-wrap registry by algorithm name and the registry of
// alternative-mode ciphers.

#include "foundation/qmllException.h"
#include "foundation/qmllMemoryManager.h"
#include "platform/Exceptions.h"
#include "platform/StringList.h"

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmBaseCipherException, EqmBaseException)

// Raises EAssertionFailed naming the broken assumption and where it sits.
[[noreturn]] void qmCipherAssertFailed(const char* aWhat,
                                       std::source_location aWhere = std::source_location::current());
inline void qmCipherAssert(bool aCondition, const char* aWhat,
                           std::source_location aWhere = std::source_location::current())
{
    if (!aCondition) qmCipherAssertFailed(aWhat, aWhere);
}

class TqmBaseCipher;
class TqmBaseCipherClass;
using TqmCipherClass = const TqmBaseCipherClass*;

// The class side of a cipher: what the cipher class answers without an instance, and its
// virtual constructor. One instance per cipher class.
class TqmBaseCipherClass
{
  public:
    virtual ~TqmBaseCipherClass() = default;

    virtual const char* ClassName() const = 0;

    // Alternative whole-buffer mode; a class without one fails an assertion.
    virtual void AltEncode(void* aData, uint32_t aLen) const;
    virtual void AltDecode(void* aData, uint32_t aLen) const;
    // Virtual constructor: a new cipher keyed with aKey.
    virtual std::unique_ptr<TqmBaseCipher> Create(const std::string& aKey) const = 0;
    // Block, IV and MAC length in bytes.
    virtual uint32_t BlockLength() const { return 0; }
    virtual uint32_t AltPriority() const { return 0; }
    // BlockLength random bytes.
    virtual void GetRandomBlock(void* aData) const;
    virtual bool SelfTest() const { return true; }
    virtual std::string KeyWrapName() const { return {}; }
    virtual uint32_t KeyWrapPriority() const { return 0; }
    // A new cipher of this class keyed from a password; nullptr when the class cannot derive keys.
    virtual std::unique_ptr<TqmBaseCipher> DeriveKey(const void* aPwd, uint32_t aPwdLen, const void* aSalt,
                                                     uint32_t aSaltLen, const std::string& aLabel) const;

    // Alternative-mode registry.
    void AltRegister() const;
    void AltUnregister() const;
};

class TqmBaseCipher : public TqmObject
{
  public:
    // The class of this cipher.
    virtual TqmCipherClass TheCipher() const = 0;
    uint32_t BlockLength() const { return TheCipher()->BlockLength(); }

    virtual void SetKeys(const std::string& aKey) = 0;
    // Chooses a random IV of BlockLength bytes, returns it and prepares for Encode.
    virtual void RandomIVBlock(void* aIV) = 0;
    // Prepares for Decode (or Encode) under a given IV.
    virtual void ResetIVBlock(const void* aIV) = 0;
    // One random block per BlockLength bytes; aLength must be a multiple of BlockLength.
    virtual void GenerateRandom(void* aData, uint32_t aLength);
    // In place, continuing the running state set up by the IV.
    virtual void Encode(void* aData, uint32_t aLen) = 0;
    virtual void Decode(void* aData, uint32_t aLen) = 0;
    // MAC over everything encoded or decoded since the IV was set; BlockLength bytes.
    virtual void Final(void* aMac) = 0;

    virtual void EncodeStorage(void* aIV, uint32_t aRandomizer, std::vector<uint8_t>& aCookie,
                               const void* aDataIn, void* aDataOut, uint32_t aLen, void* aMac);
    virtual void EncodeTransport(void* aIV, void* aData, uint32_t aLen, void* aMac);
    // True when the MAC matches; the data is deciphered in place either way.
    virtual bool DecodeStorage(const void* aIV, uint32_t aRandomizer, std::vector<uint8_t>& aCookie,
                               void* aData, uint32_t aLen, const void* aMac);
    virtual bool DecodeTransport(const void* aIV, void* aData, uint32_t aLen, const void* aMac);
    virtual void EncodeKey(void* aIV, void* aData, uint32_t aLen, void* aMac);
    virtual bool DecodeKey(const void* aIV, void* aData, uint32_t aLen, const void* aMac);

    // Alternative mode through the current registered class.
    static void AltLock();
    static void AltUnLock();
    static void EncodeAlt(void* aData, uint32_t aLen);
    static void DecodeAlt(void* aData, uint32_t aLen);

  protected:
    TqmBaseCipher() = default;
};

// Key-wrap registry.
void RegisterKeyWrapClass(TqmCipherClass aClass);
void UnregisterKeyWrapClass(TqmCipherClass aClass);
TqmCipherClass FindKeyWrapClass(const std::u16string& aName);
TqmCipherClass MustFindKeyWrapClass(const std::u16string& aName);
TqmCipherClass PreferredKeyWrapClass();
// Clears aList, then adds each registered name in name order, with the KeyWrapPriority of the
// class used for it as the line's object value.
void GetRegisteredKeyWrapClasses(TStrings& aList);

} // namespace qm
