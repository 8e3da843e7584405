#pragma once
// The BLOB family: the engine that stores a table's BLOB values, each addressed by a 64-bit BLOB
// number, including BLOBs kept in external files and links to BLOBs of other tables. The table's
// BLOB descriptor names the engine and the file it uses.

#include "storage/qmsrBufferManager.h"
#include "storage/qmseSubEngine.h"

#include <functional>
#include <string>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmBaseBlobEngineException, EqmBaseSubEngineException)

class TqmBaseBlobDescriptor;
class TStream;

inline constexpr uint32_t qmFileBlobOpenErrorCode = 15440;
inline constexpr uint32_t qmFileBlobReadErrorCode = 15441;
inline constexpr uint32_t qmFileBlobCloseErrorCode = 15442;

// Supplied by the caller to follow a link to another table's BLOB: the engine never opens the other
// table itself. Both answer a result code.
using TqmBlobLinkRead = std::function<uint32_t(const std::u16string& aTableName, int64_t aBlobNr,
                                               uint32_t aOffset, uint32_t aLen, TStream& aStream)>;
using TqmBlobLinkGetLength =
    std::function<uint32_t(const std::u16string& aTableName, int64_t aBlobNr, uint32_t& aLength)>;

class TqmBaseBlobEngine : public TqmBaseSubEngine
{
    QM_CLASS(TqmBaseBlobEngine)

  public:
    using TCreate = TqmBaseBlobEngine* (*)(TqmBaseBlobDescriptor* aDescriptor, TqmBaseTransaction* aTrans,
                                           const TqmBlockAccessList& aFiles);
    using TValidate = void (*)(TqmBaseBlobDescriptor* aDescriptor);
    using TClassInfo = TqmSubEngineClassInfo<TCreate, TValidate>;

    // ID from the descriptor, table version from the main file, the BLOB file the descriptor's file
    // number selects.
    TqmBaseBlobEngine(TqmBaseBlobDescriptor* aDescriptor, TqmBaseTransaction* aTrans,
                      const TqmBlockAccessList& aFiles);

    // The engine of the table's BLOB descriptor; nil without one. An unknown engine name raises
    // "Unknown BLOB engine", 15503. The caller owns the engine.
    static TqmBaseBlobEngine* CreateEngine(TqmBaseTableDescriptor* aDataDict,
                                           const TqmBlockAccessList& aFiles, TqmBaseTransaction* aTrans);
    static TqmBaseBlobEngine* CreateEngine(TqmBaseBlobDescriptor* aDescriptor,
                                           const TqmBlockAccessList& aFiles, TqmBaseTransaction* aTrans);
    static void CheckValidDictionary(TqmBaseTableDescriptor* aTableDescriptor);
    // The family's own check: none.
    static void ValidateDescriptor(TqmBaseBlobDescriptor*) {}
    // Nil: nothing. Else the engine named by the descriptor (unknown: 15503) checks it.
    static void CheckValidFromDescriptor(TqmBaseBlobDescriptor* aDescriptor);

    virtual void AddBlob(TqmBaseTransaction* aTrans, int64_t& aBlobNr) = 0;
    virtual void AddBlobLink(TqmBaseTransaction* aTrans, const std::u16string& aTableName,
                             int64_t aTableBlobNr, int64_t& aBlobNr) = 0;
    virtual void AddFileBlob(TqmBaseTransaction* aTrans, const std::u16string& aFileName,
                             int64_t& aBlobNr) = 0;
    virtual void DeleteBlob(TqmBaseTransaction* aTrans, int64_t aBlobNr) = 0;
    virtual bool FreeBlob(TqmBaseTransaction* aTrans, int64_t aBlobNr) = 0;
    virtual uint32_t GetBlobLength(TqmBaseTransaction* aTrans, int64_t aBlobNr,
                                   const TqmBlobLinkGetLength& aLengthMethod, uint32_t& aLength) = 0;
    virtual bool IsFileBlob(TqmBaseTransaction* aTrans, int64_t aBlobNr, std::u16string& aFileName) = 0;
    virtual bool IsBlobLink(TqmBaseTransaction* aTrans, int64_t aBlobNr, std::u16string& aSrcTableName,
                            int64_t& aSrcTableBlobNr) = 0;
    // Appends up to aLen bytes from aOffset to aStream.
    virtual uint32_t Read(TqmBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                          const TqmBlobLinkRead& aReadMethod, TStream& aStream) = 0;
    virtual void Truncate(TqmBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aLen) = 0;
    virtual void Write(TqmBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                       const void* aBlob) = 0;
    virtual void Rollback(TqmBaseTransaction*) {}

    // External file BLOBs, named absolutely or relative to the BLOB file's folder: up to aLen bytes
    // from aOffset appended to aStream, or the file's length. 0, or 15440 (the file cannot be
    // opened), 15441 (read) or 15442 (close) returned instead of raised; other errors propagate.
    uint32_t ReadFileBlob(const std::u16string& aFileName, uint32_t aOffset, uint32_t aLen, TStream& aStream);
    uint32_t GetFileBlobLength(const std::u16string& aFileName, uint32_t& aLength);

    TqmBlockAccess* BlobFile() const { return bbeBlobFile; }

  protected:
    TqmBlockAccess* bbeBlobFile;

  private:
    // Opens the external file read-only and shared, runs aBody on it and closes it; the file errors
    // translated as above.
    uint32_t WithExternalFile(const std::u16string& aFileName,
                              const std::function<void(TqmBaseFile& aFile)>& aBody);
};

// The BLOB family's registration (storage start and stop); the stop frees its registry.
void qmRegisterBlobEngineFamily();
void qmUnregisterBlobEngineFamily();

} // namespace qm
