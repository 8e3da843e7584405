/*
 * Enciphers table blocks with a per-table random data key and keeps that key, wrapped under a
 * password or a built-in key, in the table header. CreateInstance makes an engine and runs
 * SetUpKeys, which creates or unwraps the data key; this has to precede any block work, because
 * each pooled cipher is keyed from beeBlowfishKey when it is built. CodeBlock and DecodeBlock
 * borrow a cipher from the engine's pool and give it back on success and failure alike. Changing a
 * password rewraps the data key and leaves the blocks as they are. The user and server engines
 * share all of this and differ in their built-in key.
 */
#include "storage/qmseEncryptionEngineBlowfishRC4.h"

#include "storage/qmsrBufferManager.h"

#include "foundation/qmllConvertException.h"
#include "platform/CodePages.h"

#include <cstring>
#include <string.h>

namespace qm
{

namespace
{

// The built-in keys wrap the data key when there is no password and encipher blocks directly when
// there is no header. A changed character makes data written under the old value unreadable.
constexpr std::string_view cUserDefaultKey =
    "Jm4qT8vW2xL6nR0pZ3cY7hK1sD5fG9bN2eU6iO0aQ4wE8rT3yM7uP1lS5kV9jH2x";
constexpr std::string_view cServerDefaultKey =
    "Rf8tB3nQ6wZ1kX9mD4vL7cP2hS5yJ0gT3uE8oA6rN1iW4qK7eG2xC9bM5zY0lF3d";
static_assert(cUserDefaultKey.size() == 64 && cServerDefaultKey.size() == 64);

constexpr uint32_t cErrCorruptBlock = 8962;
constexpr uint32_t cErrMoreThanOneKey = 9986;
constexpr uint32_t cErrInvalidPassword = 10015;

const char16_t* const sMoreThanOneKey = u"More than one key specified when creating new table";
const char16_t* const sPasswordNotInCodePage =
    u"The password holds characters that the system code page cannot represent";

// The bytes are cleared before clear(), which by itself only resets the length and leaves the
// characters in the buffer. explicit_bzero is used because a plain memset of a dying buffer may be
// optimised away.
void Wipe(std::string& aText)
{
    if (!aText.empty()) explicit_bzero(aText.data(), aText.size());
    aText.clear();
}

// Clears a wrapping key however the scope is left.
struct WipeOnExit
{
    // Held by reference, so the string must be declared before its guard: locals are destroyed in
    // reverse order, and the guard has to run while the string still exists.
    std::string& Text;
    ~WipeOnExit() { Wipe(Text); }
};

} // namespace

// The class side of both engines; they differ only in their built-in key.
class TqmBlowfishRC4EncryptionEngineClass : public TqmEncryptionEngineClass
{
  public:
    using Maker = TqmBlowfishRC4EncryptionEngine* (*)();

    TqmBlowfishRC4EncryptionEngineClass(const char16_t* aName, Maker aMaker) : fName(aName), fMaker(aMaker) {}

    const char16_t* ClassName() const override { return fName; }

    // The arguments play no part here: the maker alone decides the engine type, and the keys are
    // set later by SetUpKeys.
    TqmBaseEncryptionEngine* Create(const std::u16string&, bool, bool, uint8_t*,
                                    const TqmUnicodeStrings&) const override
    {
        return fMaker();
    }

    // Returns 0 with the engine in aEngine, or an error code with aEngine null. Exceptions become
    // codes too, so the caller handles one kind of failure. The engine belongs to the caller only
    // once its keys are set up; until then it is freed here.
    uint32_t CreateInstance(const std::u16string& aName, const TqmUnicodeStrings& aPasswords,
                            TqmBaseEncryptionEngine*& aEngine, bool aForServer, bool aCreating,
                            uint8_t* aHeader) const override
    {
        aEngine = nullptr;
        TqmBlowfishRC4EncryptionEngine* engine = nullptr;
        uint32_t result;
        try
        {
            engine = static_cast<TqmBlowfishRC4EncryptionEngine*>(
                Create(aName, aForServer, aCreating, aHeader, aPasswords));
            result = engine->SetUpKeys(aPasswords, aCreating, aHeader);
        }
        catch (...)
        {
            qmFree(engine);
            return uint32_t(qmConvertCurrentException(nullptr, nullptr));
        }
        if (result != 0)
        {
            qmFree(engine);
            return result;
        }
        aEngine = engine;
        return 0;
    }

    // Every block gives up the same trailer whatever its size; CodeBlock writes the IV and the MAC
    // there.
    uint32_t beeReservedSpacePerBlock(TqmBlockSize) const override { return qmbeeTrailerSize; }
    uint32_t beeReservedHeaderSpace() const override { return qmbeeKeyHeaderSize; }
    // The MAC already sits in the reserved trailer, so no separate checksum space is asked for.
    uint32_t beeChecksumSize() const override { return 0; }

  private:
    // Only the pointer is kept, so the name must outlive the class object; both callers pass
    // string literals.
    const char16_t* fName;
    Maker fMaker;
};

// ---- pooled cipher

TqmOwnedBlowFishRC4::TqmOwnedBlowFishRC4(TqmBlowfishRC4EncryptionEngine* aOwner)
    : TqmBlowFishRC4(aOwner->beeBlowfishKey), obfOwner(aOwner)
{
}

// If the pool cannot take the cipher back, the owner frees this very object, so nothing may touch
// it after the call.
void TqmOwnedBlowFishRC4::Recycle()
{
    obfOwner->Recycle(this);
}

// ---- engine

TqmBlowfishRC4EncryptionEngine::TqmBlowfishRC4EncryptionEngine()
    : beeBlowfishCache(qmNew<TqmThreadSafeStack>())
{
}

TqmBlowfishRC4EncryptionEngine::~TqmBlowfishRC4EncryptionEngine()
{
    // Only ciphers lying in the pool are freed here. One still in use would be left with a
    // dangling owner pointer, so all must be recycled before the engine goes.
    while (void* cipher = beeBlowfishCache->Pop())
        qmFree(static_cast<TqmOwnedBlowFishRC4*>(cipher));
    qmFreeAndNil(beeBlowfishCache);
    Wipe(beeDerivedKey);
    Wipe(beeUsedKey);
    Wipe(beeBlowfishKey);
}

// Reuses a pooled cipher, or builds one when the pool is empty, so the pool grows to the number of
// blocks handled at the same time. A reused cipher keeps its key; the caller sets a new IV before
// coding.
TqmOwnedBlowFishRC4* TqmBlowfishRC4EncryptionEngine::Acquire()
{
    if (void* cipher = beeBlowfishCache->Pop()) return static_cast<TqmOwnedBlowFishRC4*>(cipher);
    TqmOwnedBlowFishRC4* cipher = qmNew<TqmOwnedBlowFishRC4>(this);
    beeCipherCount.fetch_add(1, std::memory_order_relaxed);
    return cipher;
}

void TqmBlowfishRC4EncryptionEngine::Recycle(TqmOwnedBlowFishRC4* aCipher)
{
    try
    {
        beeBlowfishCache->Push(aCipher);
    }
    catch (...)
    {
        // No room for its node: the cipher goes rather than leaks.
        beeCipherCount.fetch_sub(1, std::memory_order_relaxed);
        qmFree(aCipher);
        throw;
    }
}

// Converts a password to code page bytes, the form used for wrapping and comparing. An empty
// password succeeds with empty bytes; false means that a character had to be substituted or the
// conversion failed, and aBytes is then not to be used.
bool TqmBlowfishRC4EncryptionEngine::PasswordBytes(const std::u16string& aPassword, std::string& aBytes)
{
    aBytes.clear();
    if (aPassword.empty()) return true;
    bool substituted = false;
    // The first call only measures and reports substitutions; the second must fill exactly that
    // many bytes.
    int n = WideToMultiByte(CP_ACP, aPassword.data(), int(aPassword.size()), nullptr, 0, &substituted);
    if (n <= 0 || substituted) return false;
    aBytes.resize(size_t(n));
    return WideToMultiByte(CP_ACP, aPassword.data(), int(aPassword.size()), aBytes.data(), n) == n;
}

// Writes beeDerivedKey into the header, enciphered under a fresh salt followed by aKey. New salt
// and IV on each call make the stored form differ even for the same password. beeDerivedKey must
// already hold qmbeeDataKeySize bytes.
void TqmBlowfishRC4EncryptionEngine::WrapDataKey(uint8_t* aHeader, const std::string& aKey)
{
    uint8_t salt[qmbeeSaltSize];
    TqmBlowFishRC4::GetRandom64(salt);
    TqmBlowFishRC4::GetRandom64(salt + 8);
    std::string wrapping(reinterpret_cast<const char*>(salt), sizeof salt);
    WipeOnExit wipe{wrapping};
    wrapping += aKey;
    TqmBlowFishRC4 cipher(wrapping);
    uint32_t ivLow, ivHigh;
    cipher.RandomIV(ivLow, ivHigh);
    uint8_t key[qmbeeDataKeySize];
    // Encode works in place, so it gets a copy and beeDerivedKey stays in clear for later use.
    std::memcpy(key, beeDerivedKey.data(), sizeof key);
    cipher.Encode(key, sizeof key);
    uint8_t mac[8];
    cipher.Final(mac);
    // The header changes only once everything is computed.
    std::memcpy(aHeader + qmbeeSalt, salt, sizeof salt);
    qmPutCardinal(aHeader, qmbeeIVLow, ivLow);
    qmPutCardinal(aHeader, qmbeeIVHigh, ivHigh);
    std::memcpy(aHeader + qmbeeWrappedKey, key, sizeof key);
    std::memcpy(aHeader + qmbeeKeyMac, mac, sizeof mac);
}

// Rebuilds the wrapping key from the stored salt and aKey, in the same order as WrapDataKey. A
// wrong key still decodes to some bytes, so only the MAC tells whether it fits.
bool TqmBlowfishRC4EncryptionEngine::UnwrapDataKey(const uint8_t* aHeader, const std::string& aKey)
{
    std::string wrapping(reinterpret_cast<const char*>(aHeader + qmbeeSalt), qmbeeSaltSize);
    WipeOnExit wipe{wrapping};
    wrapping += aKey;
    TqmBlowFishRC4 cipher(wrapping);
    cipher.ResetIV(qmGetCardinal(aHeader, qmbeeIVLow), qmGetCardinal(aHeader, qmbeeIVHigh));
    uint8_t key[qmbeeDataKeySize];
    std::memcpy(key, aHeader + qmbeeWrappedKey, sizeof key);
    cipher.Decode(key, sizeof key);
    uint8_t mac[8];
    cipher.Final(mac);
    bool match = std::memcmp(mac, aHeader + qmbeeKeyMac, sizeof mac) == 0;
    // Stored on a match only, so a failed candidate leaves the current data key alone and the next
    // can be tried.
    if (match) beeDerivedKey.assign(reinterpret_cast<const char*>(key), sizeof key);
    explicit_bzero(key, sizeof key);
    return match;
}

uint32_t TqmBlowfishRC4EncryptionEngine::SetUpKeys(const TqmUnicodeStrings& aPasswords, bool aCreating,
                                                   uint8_t* aHeader)
{
    // Without a header there is nowhere to keep a wrapped key, so the built-in key enciphers the
    // blocks itself and the passwords are not looked at.
    if (!aHeader)
    {
        beeBlowfishKey = DefaultKey();
        return 0;
    }
    if (aCreating)
    {
        if (aPasswords.size() > 1) return EqmBaseException::qmSetMessage(cErrMoreThanOneKey, sMoreThanOneKey);
        std::string password;
        // An empty password is no password, as for a password change: the built-in key wraps.
        if (aPasswords.size() == 1 && !PasswordBytes(aPasswords[0], password))
            return EqmBaseException::qmSetMessage(cErrInvalidPassword, sPasswordNotInCodePage);
        beeUsedKey = password;
        uint8_t key[qmbeeDataKeySize];
        TqmBlowFishRC4::GetRandom64(key);
        TqmBlowFishRC4::GetRandom64(key + 8);
        beeDerivedKey.assign(reinterpret_cast<const char*>(key), sizeof key);
        explicit_bzero(key, sizeof key);
        WrapDataKey(aHeader, password.empty() ? DefaultKey() : password);
        Wipe(password);
    }
    else
    {
        bool unlocked = false;
        std::string password;
        WipeOnExit wipe{password};
        // Candidates are tried in order and the first that unwraps the key wins; with three given
        // and the second fitting, the third is never tried.
        for (const std::u16string& candidate : aPasswords)
        {
            // A password the code page cannot hold would match others that collapse to the same bytes.
            if (PasswordBytes(candidate, password) && UnwrapDataKey(aHeader, password))
            {
                beeUsedKey = password;
                unlocked = true;
                break;
            }
        }
        // The built-in key comes last, for a table without a password. beeUsedKey then stays
        // empty, which marks that no password is in force.
        if (!unlocked && !UnwrapDataKey(aHeader, DefaultKey())) return cErrInvalidPassword;
    }
    beeBlowfishKey = beeDerivedKey;
    return 0;
}

// The last qmbeeTrailerSize bytes of the block are overwritten, so the caller must keep no data
// there. Input and output may be the same buffer.
void TqmBlowfishRC4EncryptionEngine::CodeBlock(const void* aBlockIn, void* aBlockOut, uint32_t aBlockLen,
                                               uint32_t)
{
    qmStorageAssert(aBlockLen > qmbeeTrailerSize && aBlockLen % 8 == 0,
                    u"A block to encipher has whole cipher blocks");
    // With a 4096-byte block and a 16-byte trailer, length is 4080: the IV goes to 4080 and 4084,
    // the MAC to 4088 through 4095.
    const uint32_t length = aBlockLen - qmbeeTrailerSize;
    auto* out = static_cast<uint8_t*>(aBlockOut);
    if (aBlockIn != aBlockOut) std::memmove(out, aBlockIn, length);
    TqmOwnedBlowFishRC4* cipher = Acquire();
    try
    {
        uint32_t ivLow, ivHigh;
        cipher->RandomIV(ivLow, ivHigh);
        qmPutCardinal(out, length, ivLow);
        qmPutCardinal(out, length + 4, ivHigh);
        cipher->Encode(out, length);
        cipher->Final(out + length + 8);
    }
    catch (...)
    {
        cipher->Recycle();
        throw;
    }
    cipher->Recycle();
}

// Decodes in place with the IV from the trailer. The MAC is checked afterwards, so when this
// throws the buffer has already been changed and its contents must not be used.
void TqmBlowfishRC4EncryptionEngine::DecodeBlock(void* aBlock, uint32_t aBlockLen, uint32_t)
{
    qmStorageAssert(aBlockLen > qmbeeTrailerSize && aBlockLen % 8 == 0,
                    u"A block to decipher has whole cipher blocks");
    const uint32_t length = aBlockLen - qmbeeTrailerSize;
    auto* block = static_cast<uint8_t*>(aBlock);
    uint8_t mac[8];
    TqmOwnedBlowFishRC4* cipher = Acquire();
    try
    {
        cipher->ResetIV(qmGetCardinal(block, length), qmGetCardinal(block, length + 4));
        cipher->Decode(block, length);
        cipher->Final(mac);
    }
    catch (...)
    {
        cipher->Recycle();
        throw;
    }
    // Given back before the comparison, so a corrupt block does not cost the pool a cipher.
    cipher->Recycle();
    if (std::memcmp(mac, block + length + 8, sizeof mac) != 0)
        throw EqmBlowfishRC4EncryptionEngineException(cErrCorruptBlock);
}

// Compares with the password remembered in beeUsedKey and does not read the header. With no
// password in force any list passes, even an empty one; otherwise one matching candidate is
// enough.
uint32_t TqmBlowfishRC4EncryptionEngine::AuthenticatePassword(const TqmUnicodeStrings& aPasswords)
{
    if (beeUsedKey.empty()) return 0;
    std::string password;
    WipeOnExit wipe{password};
    for (const std::u16string& candidate : aPasswords)
        if (PasswordBytes(candidate, password) && password == beeUsedKey) return 0;
    return cErrInvalidPassword;
}

std::u16string TqmBlowfishRC4EncryptionEngine::ExtractPassword()
{
    return AnsiToUnicode(beeUsedKey);
}

// Only the wrapping changes: the data key stays, so blocks already written and pooled ciphers
// remain valid. An empty password goes back to the built-in key. The conversion comes first, so a
// refused password leaves the header untouched, and beeUsedKey follows only after the wrap
// succeeded.
void TqmBlowfishRC4EncryptionEngine::ChangePassword(uint8_t* aHeader, const std::u16string& aNewPassword)
{
    qmStorageAssert(aHeader != nullptr, u"A password change needs the key header");
    std::string password;
    WipeOnExit wipe{password};
    if (!PasswordBytes(aNewPassword, password))
        throw EqmBlowfishRC4EncryptionEngineException(cErrInvalidPassword, sPasswordNotInCodePage);
    WrapDataKey(aHeader, password.empty() ? DefaultKey() : password);
    beeUsedKey = password;
}

// Takes over a password that fits the given header without writing to it. On false, beeUsedKey and
// the data key are as before.
bool TqmBlowfishRC4EncryptionEngine::AdoptPassword(const uint8_t* aHeader, const std::u16string& aPassword)
{
    qmStorageAssert(aHeader != nullptr, u"A password check needs the key header");
    std::string password;
    WipeOnExit wipe{password};
    // The data key itself never changes with the password: unwrapping it again keeps it as it is.
    if (!PasswordBytes(aPassword, password) ||
        !UnwrapDataKey(aHeader, password.empty() ? DefaultKey() : password))
        return false;
    beeUsedKey = password;
    return true;
}

// ---- the two sides

namespace
{

TqmBlowfishRC4EncryptionEngine* NewUserEngine()
{
    return qmNew<TqmUserBlowfishRC4EncryptionEngine>();
}

TqmBlowfishRC4EncryptionEngine* NewServerEngine()
{
    return qmNew<TqmServerBlowfishRC4EncryptionEngine>();
}

} // namespace

TqmEncryptionEngineClassRef TqmUserBlowfishRC4EncryptionEngine::ClassInfo()
{
    // A function-local static gives the same address on every call, so Unregister gets the very
    // reference that Register was given.
    static const TqmBlowfishRC4EncryptionEngineClass cls(u"TqmUserBlowfishRC4EncryptionEngine",
                                                         &NewUserEngine);
    return &cls;
}

std::string TqmUserBlowfishRC4EncryptionEngine::DefaultKey() const
{
    return std::string(cUserDefaultKey);
}

TqmEncryptionEngineClassRef TqmServerBlowfishRC4EncryptionEngine::ClassInfo()
{
    static const TqmBlowfishRC4EncryptionEngineClass cls(u"TqmServerBlowfishRC4EncryptionEngine",
                                                         &NewServerEngine);
    return &cls;
}

std::string TqmServerBlowfishRC4EncryptionEngine::DefaultKey() const
{
    return std::string(cServerDefaultKey);
}

// ---- unit start and stop

namespace
{

TqmUnitLifetime sUnit;

} // namespace

void qmseEncryptionEngineBlowfishRC4Start()
{
    sUnit.Start(
        []
        {
            // The cipher unit starts before the engines are registered, and is stopped again if
            // registration fails, so a failed start leaves nothing half set up.
            qmllBlowfishRC4Start();
            try
            {
                // Both classes go under one engine name; the flag tells them apart, false for the
                // user engine and true for the server engine.
                TqmBaseEncryptionEngine::Register(TqmUserBlowfishRC4EncryptionEngine::ClassInfo(),
                                                  qmBlowfishRC4EngineName, false, 0);
                TqmBaseEncryptionEngine::Register(TqmServerBlowfishRC4EncryptionEngine::ClassInfo(),
                                                  qmBlowfishRC4EngineName, true, 0);
            }
            catch (...)
            {
                TqmBaseEncryptionEngine::Unregister(TqmUserBlowfishRC4EncryptionEngine::ClassInfo());
                TqmBaseEncryptionEngine::Unregister(TqmServerBlowfishRC4EncryptionEngine::ClassInfo());
                qmllBlowfishRC4Stop();
                throw;
            }
        });
}

void qmseEncryptionEngineBlowfishRC4Stop()
{
    sUnit.Stop(
        []
        {
            // Reverse order of the start: the engines are withdrawn before the cipher unit they
            // depend on stops.
            TqmBaseEncryptionEngine::Unregister(TqmServerBlowfishRC4EncryptionEngine::ClassInfo());
            TqmBaseEncryptionEngine::Unregister(TqmUserBlowfishRC4EncryptionEngine::ClassInfo());
            qmllBlowfishRC4Stop();
        });
}

} // namespace qm
