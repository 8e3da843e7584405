/*
 * Finds encryption engine classes by name and side, creates engines from them and ties an engine
 * to a block file. Register and Unregister change two name tables guarded by one mutex, and
 * CreateEngine looks a class up there and lets it build the engine. The base engine supplies
 * defaults for an engine without checksum, cookie or password. For a file,
 * qmAttachEncryptionEngine creates the engine from the header in block 0; the later functions
 * check passwords, encipher single block images and copy the table checksum into the header, all
 * relying on that engine.
 */
#include "storage/qmsrEncryptionEngineBase.h"

#include "storage/qmsrBufferManager.h"

#include "foundation/qmllConvertException.h"
#include "foundation/qmllList.h"
#include "platform/Exceptions.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace qm
{

namespace
{

const char16_t* const sUnknownEngine = u"Unknown encryption engine: \"%s\"";
constexpr uint32_t cErrUnknownEngine = 15503;
constexpr uint32_t cErrNotSupported = 12289;

// Engine name -> classes under it by priority. The key orders as the priority written in eight
// hexadecimal digits would: as an unsigned number.
using EngineClasses = std::map<uint32_t, TqmEncryptionEngineClassRef>;
using EngineNames = std::map<std::u16string, EngineClasses, TqmTextOrdinalLess>;

// The tables hold plain pointers and own no class, so a class object must live until it is
// unregistered.
struct Registries
{
    std::mutex Lock;
    // [aForServer]; nil while empty.
    std::unique_ptr<EngineNames> Side[2];
};

Registries& TheRegistries()
{
    // Built on the first call, so classes can register during static initialisation in whatever
    // order their files run.
    static Registries registries;
    return registries;
}

// The caller must hold the lock.
TqmEncryptionEngineClassRef FindLocked(Registries& r, const std::u16string& aName, bool aForServer)
{
    const auto& side = r.Side[aForServer];
    if (!side) return nullptr;
    auto it = side->find(aName);
    if (it == side->end() || it->second.empty()) return nullptr;
    // The map sorts by rising priority, so the last entry wins: of priorities 5 and 10, the class
    // under 10.
    return it->second.rbegin()->second;
}

[[noreturn]] void RaiseUnknown(const std::u16string& aName)
{
    throw EqmBaseEncryptionEngineException(cErrUnknownEngine, sUnknownEngine, {aName});
}

// For callers that cannot go on without a class; it throws where FindEngine gives null.
TqmEncryptionEngineClassRef MustFind(const std::u16string& aName, bool aForServer)
{
    TqmEncryptionEngineClassRef cls = TqmBaseEncryptionEngine::FindEngine(aName, aForServer);
    if (!cls) RaiseUnknown(aName);
    return cls;
}

} // namespace

// ---- class side

uint32_t TqmEncryptionEngineClass::CreateInstance(const std::u16string& aName,
                                                  const TqmUnicodeStrings& aPasswords,
                                                  TqmBaseEncryptionEngine*& aEngine, bool aForServer,
                                                  bool aCreating, uint8_t* aHeader) const
{
    aEngine = nullptr;
    // Whatever Create throws becomes a result code. The conversion works on the current exception,
    // so it must stay inside the handler.
    try
    {
        aEngine = Create(aName, aForServer, aCreating, aHeader, aPasswords);
    }
    catch (...)
    {
        aEngine = nullptr;
        return uint32_t(qmConvertCurrentException(nullptr, nullptr));
    }
    return 0;
}

// This and the next two defaults give 0, so a class that overrides none of them takes no room in
// the blocks or in the header.
uint32_t TqmEncryptionEngineClass::beeReservedSpacePerBlock(TqmBlockSize) const
{
    return 0;
}

uint32_t TqmEncryptionEngineClass::beeReservedHeaderSpace() const
{
    return 0;
}

uint32_t TqmEncryptionEngineClass::beeChecksumSize() const
{
    return 0;
}

// ---- engine

void TqmBaseEncryptionEngine::beeAddChecksumForBlock(const void*, uint32_t, uint32_t, std::vector<uint8_t>&)
{
    // An engine whose class reports a checksum size above 0 has to override this method and the
    // next; the defaults only stop with an assertion.
    qmStorageAssertFailed(u"The encryption engine keeps no table checksum");
}

void TqmBaseEncryptionEngine::beeAddChecksumForCookie(const std::vector<uint8_t>&, uint32_t,
                                                      std::vector<uint8_t>&)
{
    qmStorageAssertFailed(u"The encryption engine keeps no table checksum");
}

void TqmBaseEncryptionEngine::CodeBlockEx(const void* aBlockIn, void* aBlockOut, uint32_t aBlockLen,
                                          uint32_t aRandomizer, std::vector<uint8_t>&, std::vector<uint8_t>&)
{
    // Block 3 of 4096 bytes gets the randomizer 12288. DecodeBlockEx must compute the same value,
    // or the block would not decipher. Cookie and checksum are left as they are.
    CodeBlock(aBlockIn, aBlockOut, aBlockLen, aRandomizer * aBlockLen);
}

void TqmBaseEncryptionEngine::DecodeBlockEx(void* aBlock, uint32_t aBlockLen, uint32_t aRandomizer,
                                            std::vector<uint8_t>& aCookie)
{
    // The base keeps no cookie, so a vector reused by the caller must not carry one over from
    // another block.
    aCookie.clear();
    DecodeBlock(aBlock, aBlockLen, aRandomizer * aBlockLen);
}

void TqmBaseEncryptionEngine::UpdateHeaderChecksum(void*, uint32_t) {}

// Empty rather than an assertion, because qmAttachEncryptionEngine calls it for whichever engine a
// file has.
void TqmBaseEncryptionEngine::VerifyHeaderChecksum(void*, uint32_t) {}

uint32_t TqmBaseEncryptionEngine::AuthenticatePassword(const TqmUnicodeStrings&)
{
    // The base has no password to compare, so an engine with passwords must override this.
    return 0;
}

std::u16string TqmBaseEncryptionEngine::ExtractPassword()
{
    return {};
}

void TqmBaseEncryptionEngine::ChangePassword(uint8_t*, const std::u16string&)
{
    throw EqmBaseEncryptionEngineException(cErrNotSupported, u"%s not supported by %s",
                                           {u"ChangePassword", ClassType()->ClassName()});
}

// ---- registries

void TqmBaseEncryptionEngine::Register(TqmEncryptionEngineClassRef aClass, const std::u16string& aName,
                                       bool aForServer, int32_t aPriority)
{
    // One class may stand under several names, and under one name with several priorities. A
    // priority already taken under the name is refused, even for the same class, and the earlier
    // entry stays.
    Registries& r = TheRegistries();
    std::lock_guard lock(r.Lock);
    auto& side = r.Side[aForServer];
    if (!side) side = std::make_unique<EngineNames>();
    EngineClasses& classes = (*side)[aName];
    // The priority is compared as unsigned: -1 becomes 4294967295 and beats 10.
    if (!classes.emplace(uint32_t(aPriority), aClass).second)
    {
        if (classes.empty()) side->erase(aName);
        throw EStringListError(std::u16string(SDuplicateString));
    }
}

// Searches both sides and all names, since a class may be registered more than once.
void TqmBaseEncryptionEngine::Unregister(TqmEncryptionEngineClassRef aClass)
{
    Registries& r = TheRegistries();
    std::lock_guard lock(r.Lock);
    for (auto& side : r.Side)
    {
        if (!side) continue;
        for (auto it = side->begin(); it != side->end();)
        {
            std::erase_if(it->second, [aClass](const auto& entry) { return entry.second == aClass; });
            // A name without classes is dropped, so GetRegisteredEngines does not list an engine
            // that FindEngine cannot find. Going on from the iterator that erase returns keeps the
            // loop valid.
            it = it->second.empty() ? side->erase(it) : std::next(it);
        }
        if (side->empty()) side.reset();
    }
}

// The lock ends with the call, so the class must stay alive for as long as a caller uses the
// pointer.
TqmEncryptionEngineClassRef TqmBaseEncryptionEngine::FindEngine(const std::u16string& aName, bool aForServer)
{
    Registries& r = TheRegistries();
    std::lock_guard lock(r.Lock);
    return FindLocked(r, aName, aForServer);
}

bool TqmBaseEncryptionEngine::HasEngine(const std::u16string& aName, bool aForServer)
{
    return FindEngine(aName, aForServer) != nullptr;
}

void TqmBaseEncryptionEngine::GetRegisteredEngines(TStrings& aList, bool aForServer)
{
    aList.Clear();
    aList.Add(u"");
    // std::mutex is not recursive: nothing called while the list is filled may enter the registry
    // again.
    Registries& r = TheRegistries();
    std::lock_guard lock(r.Lock);
    if (const auto& side = r.Side[aForServer])
        for (const auto& entry : *side)
            aList.Add(entry.first);
}

uint32_t TqmBaseEncryptionEngine::ReservedHeaderSpace(const std::u16string& aEngine, bool aForServer)
{
    if (aEngine.empty()) return 0;
    TqmEncryptionEngineClassRef cls = MustFind(aEngine, aForServer);
    // An engine with a 96 byte header and a 32 byte checksum takes 128 bytes of block 0.
    return cls->beeReservedHeaderSpace() + cls->beeChecksumSize();
}

uint32_t TqmBaseEncryptionEngine::ReservedSpacePerBlock(const std::u16string& aEngine, bool aForServer,
                                                        TqmBlockSize aBlockSize)
{
    return MustFind(aEngine, aForServer)->beeReservedSpacePerBlock(aBlockSize);
}

uint32_t TqmBaseEncryptionEngine::CreateEngine(const std::u16string& aName,
                                               const TqmUnicodeStrings& aPasswords, uint8_t* aHeader,
                                               bool aCreating, bool aForServer,
                                               TqmBaseEncryptionEngine*& aEngine)
{
    // The old pointer is overwritten, not freed; the caller must have released its engine before,
    // as qmAttachEncryptionEngine does.
    aEngine = nullptr;
    TqmEncryptionEngineClassRef cls = FindEngine(aName, aForServer);
    if (!cls) return EqmBaseException::qmSetMessage(cErrUnknownEngine, sUnknownEngine, {aName});
    return cls->CreateInstance(aName, aPasswords, aEngine, aForServer, aCreating, aHeader);
}

// ---- how a block file uses its engine

namespace
{

constexpr uint32_t cErrReadOnly = 10763;

} // namespace

uint32_t qmAttachEncryptionEngine(TqmBaseFile& aFile, uint8_t* aHeader, const TqmUnicodeStrings& aPasswords,
                                  bool aCreating, bool& aIsReadOnly)
{
    // Done before the name is looked at, so a file whose name is now empty loses its old engine
    // too.
    qmFreeAndNil(aFile.fiEncryptionEngine);
    if (aFile.fiEncryptionEngineName.empty()) return 0;
    TqmBaseFileHeaderAccessFactory* factory = aFile.fiHeaderAccessFactory;
    // The factory locates the engine's header inside block 0, so it must be set first.
    qmStorageAssert(factory != nullptr, u"The encryption engine is made after the header format");
    uint32_t result = TqmBaseEncryptionEngine::CreateEngine(
        aFile.fiEncryptionEngineName, aPasswords, factory->GetEncryptionEngineHeader(aHeader), aCreating,
        aFile.fiForServer, aFile.fiEncryptionEngine);
    if (!aCreating && result == cErrReadOnly)
    {
        aIsReadOnly = true;
        result = 0;
    }
    // The result can be 0 without an engine: when Create threw 10763, CreateInstance left the
    // pointer null. The checksum steps below need an engine.
    if (result != 0 || !aFile.fiEncryptionEngine) return result;
    try
    {
        factory->InitChecksum(aHeader, aCreating);
        if (!aCreating) aFile.fiEncryptionEngine->VerifyHeaderChecksum(aHeader, aFile.fiBlockSizeBytes);
    }
    catch (...)
    {
        // Failures from here on leave as exceptions, while those of CreateEngine come back as
        // codes, so a caller must handle both.
        qmFreeAndNil(aFile.fiEncryptionEngine);
        throw;
    }
    return 0;
}

// A file without engine accepts any passwords. aIsReadOnly is only ever set to true here, so the
// caller must give it a starting value.
uint32_t qmAuthenticateEncryptedFile(TqmBaseFile& aFile, const TqmUnicodeStrings& aPasswords,
                                     bool& aIsReadOnly)
{
    if (!aFile.fiEncryptionEngine) return 0;
    uint32_t result = aFile.fiEncryptionEngine->AuthenticatePassword(aPasswords);
    if (result == cErrReadOnly)
    {
        aIsReadOnly = true;
        result = 0;
    }
    return result;
}

TqmStoredBlockImage::TqmStoredBlockImage(TqmBaseFile& aFile, uint32_t aBlockNumber, const void* aImage,
                                         const std::vector<uint8_t>& aCookie)
    : fData(aImage), fSize(aFile.fiBlockSize)
{
    // In this case Data() is the caller's own image, which must then outlive this object.
    if (!aFile.fiEncryptionEngine || aBlockNumber == 0) return;
    fBuffer = qmBlockPoolAlloc(qmCommittedBlockPool(fSize));
    // A constructor that throws gets no destructor call, so the buffer must be given back here.
    try
    {
        // Storing an old image is no write of the block: the table checksum must not change.
        std::vector<uint8_t> cookie = aCookie;
        std::vector<uint8_t> checksum = aFile.fiChecksum;
        aFile.fiEncryptionEngine->CodeBlockEx(aImage, fBuffer, aFile.PhysicalBlockSize(), aBlockNumber,
                                              cookie, checksum);
    }
    catch (...)
    {
        qmBlockPoolDisposeDirect(qmCommittedBlockPool(fSize), fBuffer);
        throw;
    }
    fData = fBuffer;
}

TqmStoredBlockImage::~TqmStoredBlockImage()
{
    // The buffer must return to the pool of the size it came from, which is why fSize is kept.
    if (fBuffer) qmBlockPoolDisposeDirect(qmCommittedBlockPool(fSize), fBuffer);
}

void qmUpdateTableChecksum(TqmBaseFile& aFile, uint8_t* aHeader)
{
    qmStorageAssert(aFile.fiEncryptionEngine != nullptr, u"A table checksum needs an encryption engine");
    // The copy below takes its length from fiCheckSumSize, so the vector, the engine and the file
    // must agree on it first.
    qmStorageAssert(aFile.fiChecksum.size() == aFile.fiEncryptionEngine->beeChecksumSize() &&
                        aFile.fiCheckSumSize == aFile.fiChecksum.size(),
                    u"The table checksum has the engine's size");
    if (aFile.fiCheckSumSize == 0) return;
    // Without an area for the checksum in the header, nothing is copied.
    if (uint8_t* area = aFile.fiHeaderAccessFactory->GetTableChecksum(aHeader))
        std::memcpy(area, aFile.fiChecksum.data(), aFile.fiCheckSumSize);
}

} // namespace qm
