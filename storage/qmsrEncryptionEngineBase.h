#pragma once
// Table encryption engines: the abstract engine a table file uses to encipher every block image it
// writes and decipher every image it reads, and the two registries (user side, server side) that find
// an engine class by the name stored in block 0.

#include "storage/qmsrTypes.h"

#include "foundation/qmllException.h"
#include "foundation/qmllMemoryManager.h"
#include "foundation/qmllTypes.h"
#include "platform/StringList.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmBaseEncryptionEngineException, EqmServerException)

class TqmBaseEncryptionEngine;

// The class side of an engine: its class functions and its virtual constructor. One instance per
// engine class; the registries hold pointers to them.
class TqmEncryptionEngineClass
{
  public:
    virtual ~TqmEncryptionEngineClass() = default;

    virtual const char16_t* ClassName() const = 0;
    // The constructor: a new engine, not yet keyed (see CreateInstance).
    virtual TqmBaseEncryptionEngine* Create(const std::u16string& aName, bool aForServer, bool aCreating,
                                            uint8_t* aHeader, const TqmUnicodeStrings& aPasswords) const = 0;
    // A ready engine in aEngine and 0, or a result code with aEngine nil; never raises.
    virtual uint32_t CreateInstance(const std::u16string& aName, const TqmUnicodeStrings& aPasswords,
                                    TqmBaseEncryptionEngine*& aEngine, bool aForServer, bool aCreating,
                                    uint8_t* aHeader) const;
    // Bytes at the end of every block the engine keeps for itself.
    virtual uint32_t beeReservedSpacePerBlock(TqmBlockSize aBlockSize) const;
    // Bytes of block 0 the engine keeps for its header (its key header), without the checksum.
    virtual uint32_t beeReservedHeaderSpace() const;
    // Bytes of the table checksum kept after the engine's header; 0 without table checksum.
    virtual uint32_t beeChecksumSize() const;
};
using TqmEncryptionEngineClassRef = const TqmEncryptionEngineClass*;

class TqmBaseEncryptionEngine : public TqmObject
{
  public:
    virtual TqmEncryptionEngineClassRef ClassType() const = 0;

    // Enciphers aBlockLen bytes of aBlockIn into aBlockOut (which may be the same buffer).
    virtual void CodeBlock(const void* aBlockIn, void* aBlockOut, uint32_t aBlockLen,
                           uint32_t aRandomizer) = 0;
    // Deciphers in place; a damaged block raises the corruption error.
    virtual void DecodeBlock(void* aBlock, uint32_t aBlockLen, uint32_t aRandomizer) = 0;
    uint32_t beeChecksumSize() const { return ClassType()->beeChecksumSize(); }
    // Engines with a table checksum fold blocks and cookies into it.
    virtual void beeAddChecksumForBlock(const void* aBlock, uint32_t aBlockLen, uint32_t aRandomizer,
                                        std::vector<uint8_t>& aChecksum);
    virtual void beeAddChecksumForCookie(const std::vector<uint8_t>& aCookie, uint32_t aRandomizer,
                                         std::vector<uint8_t>& aChecksum);
    // The file's forms: aRandomizer is the block number, turned into block number x block length.
    virtual void CodeBlockEx(const void* aBlockIn, void* aBlockOut, uint32_t aBlockLen, uint32_t aRandomizer,
                             std::vector<uint8_t>& aCookie, std::vector<uint8_t>& aChecksum);
    virtual void DecodeBlockEx(void* aBlock, uint32_t aBlockLen, uint32_t aRandomizer,
                               std::vector<uint8_t>& aCookie);
    // Block 0 is never enciphered; these run for it instead.
    virtual void UpdateHeaderChecksum(void* aBlock, uint32_t aBlockLen);
    virtual void VerifyHeaderChecksum(void* aBlock, uint32_t aBlockLen);
    // 0 when one of the passwords may use the table, else an error code.
    virtual uint32_t AuthenticatePassword(const TqmUnicodeStrings& aPasswords);
    // The password that unlocked the table; empty for the built-in key.
    virtual std::u16string ExtractPassword();
    // Rewrites the engine's header in block 0 (aHeader) for a new password.
    virtual void ChangePassword(uint8_t* aHeader, const std::u16string& aNewPassword);
    // After a password change was rolled back: True, and aPassword becomes the password the engine
    // checks, when the engine's header (aHeader) is wrapped under it. The base has no password: False.
    virtual bool AdoptPassword(const uint8_t* aHeader, const std::u16string& aPassword);

    // Registries, one per side (aForServer). Register refuses a second class with the same priority
    // under one name; a lookup takes the class with the highest priority.
    static void Register(TqmEncryptionEngineClassRef aClass, const std::u16string& aName, bool aForServer,
                         int32_t aPriority);
    // Removes the class from both sides.
    static void Unregister(TqmEncryptionEngineClassRef aClass);
    static bool HasEngine(const std::u16string& aName, bool aForServer);
    static TqmEncryptionEngineClassRef FindEngine(const std::u16string& aName, bool aForServer);
    // Clears aList, adds an empty entry (no encryption), then every name of that side.
    static void GetRegisteredEngines(TStrings& aList, bool aForServer);
    // 0 for an empty name; an unknown name raises 15503.
    static uint32_t ReservedHeaderSpace(const std::u16string& aEngine, bool aForServer);
    // An unknown (or empty) name raises 15503.
    static uint32_t ReservedSpacePerBlock(const std::u16string& aEngine, bool aForServer,
                                          TqmBlockSize aBlockSize);
    // The engine for a file: 0 and the engine, or a result code (an unknown name gives 15503 with the
    // thread's pending message) and nil.
    static uint32_t CreateEngine(const std::u16string& aName, const TqmUnicodeStrings& aPasswords,
                                 uint8_t* aHeader, bool aCreating, bool aForServer,
                                 TqmBaseEncryptionEngine*& aEngine);

  protected:
    TqmBaseEncryptionEngine() = default;
};

// ---- how a block file uses its engine

class TqmBaseFile;

// Creates the file's engine from the engine name read from (or formatted into) block 0 aHeader,
// replacing an older one; nothing without a name. Creating (a new file): the engine's code is the
// result. Opening: 10763 becomes 0 with aIsReadOnly set, and block 0's header checksum is verified; on
// a failure the file keeps no engine.
uint32_t qmAttachEncryptionEngine(TqmBaseFile& aFile, uint8_t* aHeader, const TqmUnicodeStrings& aPasswords,
                                  bool aCreating, bool& aIsReadOnly);
// A file attached again: its engine checks the passwords; 10763 becomes 0 with aIsReadOnly set.
uint32_t qmAuthenticateEncryptedFile(TqmBaseFile& aFile, const TqmUnicodeStrings& aPasswords,
                                     bool& aIsReadOnly);
// Copies the file's table checksum into block 0 (fiUpdateTableChecksum).
void qmUpdateTableChecksum(TqmBaseFile& aFile, uint8_t* aHeader);

// A block image as the table file stores it: enciphered by the file's engine (block 0 and the blocks
// of a file without engine as they are). What a journal records, so that replaying it writes what the
// file would hold.
class TqmStoredBlockImage
{
  public:
    TqmStoredBlockImage(TqmBaseFile& aFile, uint32_t aBlockNumber, const void* aImage,
                        const std::vector<uint8_t>& aCookie);
    ~TqmStoredBlockImage();
    TqmStoredBlockImage(const TqmStoredBlockImage&) = delete;
    TqmStoredBlockImage& operator=(const TqmStoredBlockImage&) = delete;

    const void* Data() const { return fData; }

  private:
    const void* fData;
    void* fBuffer = nullptr;
    TqmBlockSize fSize;
};

} // namespace qm
