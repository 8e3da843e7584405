#pragma once
// The BLOB engine "qm1xSimple": every BLOB a chain of whole blocks of the BLOB file; the BLOB number is
// the chain's first block (high 32 bits 0). No heap and no header section. Little-endian; fields are
// not aligned; U is the file's usable block size.
//
// BLOB block "QMBH":
//   0 signature, 4 block number, 8 LSN, 16 kind (first block: 0 data, 1 file BLOB, 2 link),
//   17 u32 next block (0xFFFFFFFF = last), 21 u32 BLOB length (first block), 25 u16 data bytes in
//   this block, 27 .. U data
// A data BLOB's bytes lie in chain order; every block but the last holds U - 27. A BLOB truncated to 0
// keeps its first block, whose byte count may then exceed the length (the length rules).
// File BLOB, from 27: u16 name length n, n bytes of the file name (system ANSI code page); its length
// field is n + 1. Link, from 27: u32 name length n, n bytes of the source table's name (ANSI), u64 the
// source BLOB number; its length field is n + 12.
//
// File BLOBs and links are read-only: writes are refused (10502), and so is a truncation, except that
// a link truncated to 0 becomes an empty BLOB as in the segmented engine. Lengths stop at 2147483647
// bytes (15490). Chains are checked as they are walked: a block that is not a BLOB block, a byte count
// past the block or a chain longer than its length needs gives 11896, never a loop.

#include "storage/qmseBlobEngineBase.h"

namespace qm
{

QM_DECLARE_EXCEPTION(EqmSimpleBlobEngineException, EqmBaseBlobEngineException)

inline constexpr TqmBlockSignature qmSigBlobBlock = qmMakeSignature("QMBH");

class TqmSimpleBlobEngine : public TqmBaseBlobEngine
{
    QM_CLASS(TqmSimpleBlobEngine)

  public:
    using TqmBaseBlobEngine::TqmBaseBlobEngine;
    static TqmBaseBlobEngine* Make(TqmBaseBlobDescriptor* aDescriptor, TqmBaseTransaction* aTrans,
                                   const TqmBlockAccessList& aFiles);

    void AddBlob(TqmBaseTransaction* aTrans, int64_t& aBlobNr) override;
    void AddBlobLink(TqmBaseTransaction* aTrans, const std::u16string& aTableName, int64_t aTableBlobNr,
                     int64_t& aBlobNr) override;
    void AddFileBlob(TqmBaseTransaction* aTrans, const std::u16string& aFileName, int64_t& aBlobNr) override;
    void DeleteBlob(TqmBaseTransaction* aTrans, int64_t aBlobNr) override;
    // Deletes the BLOB when its length is 0; only inside a transaction.
    bool FreeBlob(TqmBaseTransaction* aTrans, int64_t aBlobNr) override;
    uint32_t GetBlobLength(TqmBaseTransaction* aTrans, int64_t aBlobNr,
                           const TqmBlobLinkGetLength& aLengthMethod, uint32_t& aLength) override;
    bool IsFileBlob(TqmBaseTransaction* aTrans, int64_t aBlobNr, std::u16string& aFileName) override;
    bool IsBlobLink(TqmBaseTransaction* aTrans, int64_t aBlobNr, std::u16string& aSrcTableName,
                    int64_t& aSrcTableBlobNr) override;
    uint32_t Read(TqmBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                  const TqmBlobLinkRead& aReadMethod, TStream& aStream) override;
    void Truncate(TqmBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aLen) override;
    void Write(TqmBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
               const void* aBlob) override;

    // Data bytes one block holds.
    uint32_t BytesPerBlock() const;

  private:
    friend class TqmSimpleBlobChain;
};

void qmRegisterSimpleBlobEngine();
void qmUnregisterSimpleBlobEngine();

} // namespace qm
