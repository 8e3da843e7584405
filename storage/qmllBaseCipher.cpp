/*
 * Supplies the default modes of the abstract cipher and two process-wide registries of cipher
 * classes. Transport mode is a fixed sequence of IV, data and MAC, and the storage and key modes
 * end in it, so a concrete cipher has to supply just the primitives. The key-wrap registry maps an
 * algorithm name to classes by priority and has no lock of its own. The alternative-mode registry
 * has a lock, a current class and a use count that pins this class while an operation runs. Both
 * hold plain pointers, so a class object must outlive its registration.
 */
#include "storage/qmllBaseCipher.h"

#include "foundation/qmllList.h"
#include "platform/CodePages.h"
#include "platform/Format.h"
#include "platform/WideStrings.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace qm
{

namespace
{

const char16_t* const sNoAltCipher = u"No alternative mode cipher class registered";
const char16_t* const sAltCipherInUse =
    u"The alternative mode cipher about to the unregistered is currently locked as begin in use";
const char16_t* const sNoKeyWrapClass = u"Unable to find key wrap class with algorithm name \"%s\"";

constexpr uint32_t cErrNoAltCipher = 12289;
constexpr uint32_t cErrAltCipherInUse = 10241;

// Algorithm name -> classes under it by KeyWrapPriority; the last (highest) is the one used.
using KeyWrapInner = std::map<uint32_t, TqmCipherClass>;
using KeyWrapNames = std::map<std::u16string, KeyWrapInner, TqmTextOrdinalLess>;

// Written only while cipher units start and stop, so it has no lock. Nil while empty.
std::unique_ptr<KeyWrapNames>& KeyWrapRegistry()
{
    // Built on the first call, so a unit may register during static initialisation whatever order
    // the units are initialised in.
    static std::unique_ptr<KeyWrapNames> registry;
    return registry;
}

struct AltRegistry
{
    // Recursive because WithAltClass holds it while calling AltLock, which takes it again.
    std::recursive_mutex padlock;
    std::vector<TqmCipherClass> list; // registration order, so "registered first" wins ties
    TqmCipherClass current = nullptr;
    // Open AltLock calls; above 0 the current class is neither replaced nor unregistered.
    int useCount = 0;

    void ChooseCurrent()
    {
        // An empty list leaves current nil; priorities 0, 2, 2 choose the second class registered.
        current = nullptr;
        for (TqmCipherClass c : list)
            if (!current || c->AltPriority() > current->AltPriority()) current = c;
    }
};

AltRegistry& Alt()
{
    static AltRegistry registry;
    return registry;
}

std::u16string Widen(const std::string& aAnsi)
{
    return AnsiToUnicode(aAnsi, CP_ACP);
}

} // namespace

void qmCipherAssertFailed(const char* aWhat, std::source_location aWhere)
{
    const char* file = aWhere.file_name();
    if (const char* slash = std::strrchr(file, '/')) file = slash + 1;
    throw EAssertionFailed(
        Utf8ToUtf16(std::string(aWhat) + " (" + file + ", line " + std::to_string(aWhere.line()) + ")"));
}

// ---- class side ----

void TqmBaseCipherClass::AltEncode(void*, uint32_t) const
{
    qmCipherAssertFailed("cipher class has no alternative mode");
}

void TqmBaseCipherClass::AltDecode(void*, uint32_t) const
{
    qmCipherAssertFailed("cipher class has no alternative mode");
}

void TqmBaseCipherClass::GetRandomBlock(void*) const
{
    qmCipherAssertFailed("cipher class has no random block source");
}

std::unique_ptr<TqmBaseCipher> TqmBaseCipherClass::DeriveKey(const void*, uint32_t, const void*, uint32_t,
                                                             const std::string&) const
{
    return nullptr;
}

void TqmBaseCipherClass::AltRegister() const
{
    AltRegistry& r = Alt();
    std::lock_guard guard(r.padlock);
    // Registering the same class twice lists it once.
    if (std::find(r.list.begin(), r.list.end(), this) == r.list.end()) r.list.push_back(this);
    // While the mode is locked a class of higher priority is only listed, so callers holding the
    // lock keep the class they started with.
    if (!r.current || (r.useCount == 0 && AltPriority() > r.current->AltPriority())) r.current = this;
}

void TqmBaseCipherClass::AltUnregister() const
{
    AltRegistry& r = Alt();
    std::lock_guard guard(r.padlock);
    if (r.current == this)
    {
        // Raised before anything changes, so the refused class is still current and still listed.
        if (r.useCount > 0) throw EqmBaseCipherException(cErrAltCipherInUse, sAltCipherInUse);
        r.current = nullptr;
    }
    r.list.erase(std::remove(r.list.begin(), r.list.end(), this), r.list.end());
    if (r.list.empty()) r.list.shrink_to_fit();
    // Runs after the removal, so the choice falls on the best of the remaining classes.
    if (!r.current) r.ChooseCurrent();
}

// ---- cipher object ----

void TqmBaseCipher::GenerateRandom(void* aData, uint32_t aLength)
{
    const uint32_t block = BlockLength();
    // The zero test comes first because a remainder by zero is undefined. With 8-byte blocks, 24
    // bytes take three calls and 0 bytes none.
    qmCipherAssert(block != 0 && aLength % block == 0, "length is a whole number of cipher blocks");
    auto* p = static_cast<uint8_t*>(aData);
    for (uint32_t done = 0; done < aLength; done += block)
        TheCipher()->GetRandomBlock(p + done);
}

void TqmBaseCipher::EncodeStorage(void* aIV, uint32_t, std::vector<uint8_t>&, const void* aDataIn,
                                  void* aDataOut, uint32_t aLen, void* aMac)
{
    // memmove, since the two buffers may overlap. This base mode ignores the randomizer and leaves
    // the cookie alone.
    if (aLen != 0 && aDataIn != aDataOut) std::memmove(aDataOut, aDataIn, aLen);
    EncodeTransport(aIV, aDataOut, aLen, aMac);
}

void TqmBaseCipher::EncodeTransport(void* aIV, void* aData, uint32_t aLen, void* aMac)
{
    // The order is fixed: Encode needs the state the IV sets up, and Final closes the MAC over
    // what Encode has seen.
    RandomIVBlock(aIV);
    Encode(aData, aLen);
    Final(aMac);
}

bool TqmBaseCipher::DecodeStorage(const void* aIV, uint32_t, std::vector<uint8_t>& aCookie, void* aData,
                                  uint32_t aLen, const void* aMac)
{
    // This mode keeps no cookie, so a value left from an earlier call is dropped.
    aCookie.clear();
    return DecodeTransport(aIV, aData, aLen, aMac);
}

bool TqmBaseCipher::DecodeTransport(const void* aIV, void* aData, uint32_t aLen, const void* aMac)
{
    ResetIVBlock(aIV);
    Decode(aData, aLen);
    const uint32_t n = BlockLength();
    // Takes a MAC of up to 32 bytes without an allocation; a longer one goes to the heap.
    uint8_t small[32];
    std::vector<uint8_t> large;
    uint8_t* mac = small;
    if (n > sizeof small)
    {
        large.resize(n);
        mac = large.data();
    }
    // Final comes after Decode because the MAC covers what Decode processed. A block length of 0
    // means there is no MAC to compare, and the answer is then true.
    Final(mac);
    return n == 0 || std::memcmp(mac, aMac, n) == 0;
}

void TqmBaseCipher::EncodeKey(void* aIV, void* aData, uint32_t aLen, void* aMac)
{
    EncodeTransport(aIV, aData, aLen, aMac);
}

bool TqmBaseCipher::DecodeKey(const void* aIV, void* aData, uint32_t aLen, const void* aMac)
{
    return DecodeTransport(aIV, aData, aLen, aMac);
}

void TqmBaseCipher::AltLock()
{
    AltRegistry& r = Alt();
    std::lock_guard guard(r.padlock);
    // Raises with the count untouched, so a failed AltLock must not be paired with AltUnLock.
    if (!r.current) throw EqmBaseCipherException(cErrNoAltCipher, sNoAltCipher);
    ++r.useCount;
}

void TqmBaseCipher::AltUnLock()
{
    AltRegistry& r = Alt();
    std::lock_guard guard(r.padlock);
    qmCipherAssert(r.useCount > 0, "alternative mode is locked");
    --r.useCount;
    if (!r.current) r.ChooseCurrent();
}

namespace
{

// Runs the current alternative class while holding the mode in use, so it cannot go away meanwhile.
template <typename Op> void WithAltClass(Op aOp)
{
    AltRegistry& r = Alt();
    TqmCipherClass cls;
    {
        std::lock_guard guard(r.padlock);
        // Counting the use and reading the class under one hold of the lock ties the count to that
        // very class.
        TqmBaseCipher::AltLock();
        cls = r.current;
    }
    try
    {
        // Runs outside the padlock, so several threads can use the mode at once; the use count
        // keeps the class in place.
        aOp(cls);
    }
    catch (...)
    {
        // A count left above 0 would make AltUnregister refuse the class from then on.
        TqmBaseCipher::AltUnLock();
        throw;
    }
    TqmBaseCipher::AltUnLock();
}

} // namespace

void TqmBaseCipher::EncodeAlt(void* aData, uint32_t aLen)
{
    WithAltClass([&](TqmCipherClass c) { c->AltEncode(aData, aLen); });
}

void TqmBaseCipher::DecodeAlt(void* aData, uint32_t aLen)
{
    WithAltClass([&](TqmCipherClass c) { c->AltDecode(aData, aLen); });
}

// ---- key-wrap registry ----

void RegisterKeyWrapClass(TqmCipherClass aClass)
{
    const std::string name = aClass->KeyWrapName();
    // An empty name, the base class default, means no key wrapping, and nothing is registered.
    if (name.empty()) return;
    auto& registry = KeyWrapRegistry();
    if (!registry) registry = std::make_unique<KeyWrapNames>();
    KeyWrapInner& inner = (*registry)[Widen(name)];
    // Priorities are unique within one name: a second class with the same name and priority
    // raises, and the first stays.
    if (!inner.emplace(aClass->KeyWrapPriority(), aClass).second)
    {
        if (inner.empty()) registry->erase(Widen(name));
        throw EStringListError(std::u16string(SDuplicateString));
    }
}

void UnregisterKeyWrapClass(TqmCipherClass aClass)
{
    auto& registry = KeyWrapRegistry();
    if (!registry) return;
    for (auto name = registry->begin(); name != registry->end();)
    {
        KeyWrapInner& inner = name->second;
        // Matches by class pointer under every name, so a class that was never registered is
        // simply not found.
        std::erase_if(inner, [aClass](const auto& entry) { return entry.second == aClass; });
        // erase answers the next position, which keeps the loop valid when a name loses its last
        // class.
        name = inner.empty() ? registry->erase(name) : std::next(name);
    }
    if (registry->empty()) registry.reset();
}

TqmCipherClass FindKeyWrapClass(const std::u16string& aName)
{
    const auto& registry = KeyWrapRegistry();
    if (!registry) return nullptr;
    auto name = registry->find(aName);
    if (name == registry->end() || name->second.empty()) return nullptr;
    // The map sorts by ascending priority, so of 1 and 5 the class at 5 is used.
    return name->second.rbegin()->second;
}

TqmCipherClass MustFindKeyWrapClass(const std::u16string& aName)
{
    if (TqmCipherClass c = FindKeyWrapClass(aName)) return c;
    throw EqmBaseCipherException(Format(sNoKeyWrapClass, {aName}));
}

TqmCipherClass PreferredKeyWrapClass()
{
    const auto& registry = KeyWrapRegistry();
    if (!registry) return nullptr;
    TqmCipherClass best = nullptr;
    // Starting at 0 with a strict comparison means a class of priority 0 is never preferred and a
    // tie goes to the first name in order.
    uint32_t bestPriority = 0;
    for (const auto& [name, inner] : *registry)
    {
        if (inner.empty()) continue;
        TqmCipherClass c = inner.rbegin()->second;
        if (c->KeyWrapPriority() > bestPriority)
        {
            best = c;
            bestPriority = c->KeyWrapPriority();
        }
    }
    return best;
}

void GetRegisteredKeyWrapClasses(TStrings& aList)
{
    // Cleared before the registry test, so with nothing registered the caller gets an empty list
    // and no old lines.
    aList.Clear();
    const auto& registry = KeyWrapRegistry();
    if (!registry) return;
    for (const auto& [name, inner] : *registry)
        if (!inner.empty())
            aList.AddObject(name,
                            reinterpret_cast<void*>(uintptr_t(inner.rbegin()->second->KeyWrapPriority())));
}

} // namespace qm
