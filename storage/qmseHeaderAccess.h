#pragma once
// Block 0 of a table file and its two formats: the current one ("QM!2"), with a directory of named
// header sections and the owner ID of every block after its usable area, and the older one ("QM!1")
// with six fixed sections, which can be opened but not created.
//
// Block 0 (little-endian):
//   0   signature          16  block size code     17  encryption header space R (u16, QM!2)
//   20  usable block size  24  free chain / map     28  free count
//   32  used blocks        36  engine version      40  encryption engine name (length byte + 31)
//   72  stream engine name 104 free-block array (QM!2, 20 x u32)
//   256 QM!2: upper end of the section area (u16), directory from 258;  QM!1: six sections of 256
//   usable - R - 1: the encryption engine's header (QM!2, R > 0)
//   usable: owner ID of the block (QM!2), then the encryption engine's block trailer

#include "storage/qmsrBufferManager.h"

namespace qm
{

QM_DECLARE_EXCEPTION(Eqm1xFileHeaderAccessException, EqmFileHeaderAccessException)
QM_DECLARE_EXCEPTION(Eqm2xFileHeaderAccessException, EqmFileHeaderAccessException)

inline constexpr TqmBlockSignature qmSignatureV1 = qmMakeSignature("QM!1");
inline constexpr TqmBlockSignature qmSignatureV2 = qmMakeSignature("QM!2");
inline constexpr TqmBlockSignature qmSignatureDead = qmMakeSignature("DEAD");
inline constexpr TqmBlockSignature qmSignatureFreeBlockMap = qmMakeSignature("FBMH");
inline constexpr TqmBlockSignature qmSignatureChildOverflow = qmMakeSignature("CHOF");

// Field offsets of block 0.
inline constexpr size_t qmhoBlockSizeCode = 16;
inline constexpr size_t qmhoEncryptionSpace = 17;
inline constexpr size_t qmhoUsableSize = 20;
inline constexpr size_t qmhoFreeChain = 24;
inline constexpr size_t qmhoFreeCount = 28;
inline constexpr size_t qmhoUsedBlocks = 32;
inline constexpr size_t qmhoVersion = 36;
inline constexpr size_t qmhoEncryptionEngine = 40;
inline constexpr size_t qmhoStreamEngine = 72;
inline constexpr size_t qmhoFreeArray = 104;
inline constexpr size_t qmhoSectionLimit = 256;
inline constexpr size_t qmhoSectionDirectory = 258;
inline constexpr size_t qmhoEngineNameSize = 32;

// Block owner IDs of the management blocks.
inline constexpr int32_t qmOwnerFreeBlockMap = 0x7FFFFFFF;
inline constexpr int32_t qmOwnerChildOverflow = 0x7FFFFFFE;

// Fills or reads the fields at offsets 0 to 103.
class TqmCommonFileHeaderAccessFactory : public TqmBaseFileHeaderAccessFactory
{
  public:
    uint32_t GetUsedBlocks(PqmBlock aHeader) override;

  protected:
    // With a signature, formats block 0 of a new file; with 0, reads and checks an existing one.
    // aReserved: the format's space at the end of every block.
    TqmCommonFileHeaderAccessFactory(TqmBlockSignature aSignature, PqmBlock aHeader, TqmBaseFile* aFile,
                                     uint32_t aReserved, uint32_t aMinimumUsable);
    [[noreturn]] void RaiseCorrupt() const;
};

class Tqm1xFileHeaderAccessFactory : public TqmCommonFileHeaderAccessFactory
{
  public:
    static const TqmFileHeaderAccessFactoryClass ClassInfo;

    Tqm1xFileHeaderAccessFactory(TqmBlockSignature aSignature, PqmBlock aHeader, TqmBaseFile* aFile);

  protected:
    TqmBaseFileHeaderAccess* NewHeaderAccess(TqmBaseTransaction* aTrans, bool aMarkDirty,
                                             TqmBlockAccess* aBlockAccess) override;

  private:
    static void CheckValidForDictionary(bool aForBuild);
};

class Tqm2xFileHeaderAccessFactory : public TqmCommonFileHeaderAccessFactory
{
  public:
    static const TqmFileHeaderAccessFactoryClass ClassInfo;

    Tqm2xFileHeaderAccessFactory(TqmBlockSignature aSignature, PqmBlock aHeader, TqmBaseFile* aFile);

    void InitChecksum(PqmBlock aHeader, bool aCreating) override;
    void VerifyID(PqmBlock aBlock, TqmBlockNumber aBlockNum, int32_t aID) override;
    void ValidateBlock(PqmBlock aBlock, TqmBlockNumber aBlockNum) override;
    int32_t GetID(PqmBlock aBlock) override;
    uint8_t* GetEncryptionEngineHeader(PqmBlock aHeader) override;
    uint8_t* GetTableChecksum(PqmBlock aHeader) override;

  protected:
    TqmBaseFileHeaderAccess* NewHeaderAccess(TqmBaseTransaction* aTrans, bool aMarkDirty,
                                             TqmBlockAccess* aBlockAccess) override;
};

class TqmCommonFileHeaderAccess : public TqmBaseFileHeaderAccess
{
  public:
    using TqmBaseFileHeaderAccess::TqmBaseFileHeaderAccess;

    // Of block 0 (a child header access asks its main header access).
    uint32_t UsedBlocks() override;
    uint32_t AvailableBlocks() override;
};

class Tqm1xFileHeaderAccess : public TqmCommonFileHeaderAccess
{
  public:
    using TqmCommonFileHeaderAccess::TqmCommonFileHeaderAccess;

    // The six fixed sections; the size is not checked.
    uint16_t RegisterHeaderSection(std::string_view aName, uint8_t aSize, bool aCreate,
                                   bool aOverwrite) override;
    const char16_t* ClassName() const override { return u"Tqm1xFileHeaderAccess"; }

    // Block allocation through the chain of "DEAD" blocks (qmseBlockAllocation).
    PqmBlock GetNewBlock(TqmBaseTransaction* aTrans, int32_t aID, TqmReleaseMethod& aReleaseMethod) override;
    void DeleteBlock(TqmBaseTransaction* aTrans, PqmBlock aBlock) override;
};

class Tqm2xFileHeaderAccess : public TqmCommonFileHeaderAccess
{
  public:
    using TqmCommonFileHeaderAccess::TqmCommonFileHeaderAccess;

    // A sub-engine's access first finds (or makes) its child header block.
    void LoadHeader(TqmBaseTransaction* aTrans) override;
    uint16_t RegisterHeaderSection(std::string_view aName, uint8_t aSize, bool aCreate,
                                   bool aOverwrite) override;
    // Hands the key header in block 0 and the new password to the file's encryption engine.
    void ChangePassword(const std::u16string& aNewPassword) override;
    const char16_t* ClassName() const override { return u"Tqm2xFileHeaderAccess"; }

    // Block allocation through the free-block array of block 0 and the free-block map
    // (qmseBlockAllocation).
    PqmBlock GetNewBlock(TqmBaseTransaction* aTrans, int32_t aID, TqmReleaseMethod& aReleaseMethod) override;
    void DeleteBlock(TqmBaseTransaction* aTrans, PqmBlock aBlock) override;
    // The child header block of a sub-engine ID, found through the child header directory and made
    // when aTrans is given (qmseBlockAllocation).
    virtual TqmBlockNumber GetHeaderBlockForID(TqmBaseTransaction* aTrans, int32_t aID);

  private:
    [[noreturn]] void RaiseDirectoryCorrupt();
};

// Registers both formats ("QM!1" first, then "QM!2"); UnRegister removes them.
void qmRegisterHeaderFormats();
void qmUnRegisterHeaderFormats();

} // namespace qm
