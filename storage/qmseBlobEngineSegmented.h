#pragma once
// The BLOB engine "sy3fPpxucqv": every BLOB is a tree of segments of the BLOB file's heap. The root
// segment's heap reference is the BLOB number, and the root never moves, so the number stays valid
// while the value grows and shrinks; every resize of the root happens in place inside its block.
//
// Header section (named by the BLOB descriptor; 4 bytes): u32 the heap's first management block.
// Heap data blocks carry only the common block header.
//
// Segment kinds (first byte; little-endian throughout):
//   0 empty     kind, 12 reserved zero bytes (13 in all); length 0
//   1 file      kind, the external file's name in the system ANSI code page, zero bytes up to at least
//               12 name bytes; read up to the first zero byte
//   2 link      kind, u64 BLOB number in the source table, the source table's name (ANSI, the rest of
//               the segment)
//   3 small     kind, data at 1..11, byte 12 the length (1..11); 13 bytes
//   4 data      kind, the data; a root holds at least 12 data bytes, a child at least 1
//   5 list      kind, n >= 1 entries of 12 bytes: u64 heap reference of a child, u32 end offset of
//               the child in the BLOB; the first child holds [0 or the list's start, end0), the next
//               [end0, end1), ...; end offsets rise strictly; a child is a data segment holding
//               exactly its range, or a list whose last end equals its entry's end
//   6 file      as 1 with the name in UTF-16, zero characters up to at least 6
//   7 link      as 2 with the table name in UTF-16
// Kinds 0-3, 6 and 7 occur only as roots. Every root but a link's is at least 13 bytes, so that it can
// always become a one-entry list or a small value in place. Files of engine version 30000 and later
// get kinds 6 and 7 for new file BLOBs and links; all kinds are read in every version.
//
// A value grows at the right edge of its tree: the last data segment takes what its block gives,
// further bytes go into new data segments, and lists that overflow their block spill into new lists
// one level up; a root that cannot hold its entries gets a new level below it. Lengths stop at
// 2147483647 bytes (15490).
//
// What is read from a segment is checked before it is used: a size, kind, range or tree that does not
// add up gives 11896 ("General BLOB error."), never a read outside the segment.

#include "storage/qmseBaseHeap.h"
#include "storage/qmseBlobEngineBase.h"

namespace qm
{

QM_DECLARE_EXCEPTION(EqmSegmentedBlobEngineException, EqmBaseBlobEngineException)

inline constexpr uint32_t qmBlobMaxLength = 2147483647;
inline constexpr uint32_t qmBlobTooLargeErrorCode = 15490;
inline constexpr uint32_t qmBlobGeneralErrorCode = 11896;
inline constexpr uint32_t qmBlobReadOnlyErrorCode = 10502;
inline constexpr uint32_t qmBlobInvalidOffsetErrorCode = 9998;
inline constexpr uint32_t qmBlobInvalidLengthErrorCode = 10029;
inline constexpr uint32_t qmBlobNameTooLongErrorCode = 9986;
// From this engine version on, file BLOBs and links store UTF-16 names.
inline constexpr int32_t qmBlobWideNameVersion = 30000;

// Reading a link without the caller's link methods: 12289 with the pending message "%s is not
// supported by %s".
uint32_t qmBlobLinkNotSupported(std::u16string_view aOperation, std::u16string_view aClassName);

// Keeps the heap's first management block in the engine's header section; data blocks are not linked.
class TqmSegmentedBlobHeapHeaderHandler : public TqmHeapHeaderHandler
{
  public:
    explicit TqmSegmentedBlobHeapHeaderHandler(uint16_t aHeaderSection) : bhhhHeaderSection(aHeaderSection) {}

    void DataBlockAdded(TqmBaseTransaction*, TqmBaseFileHeaderAccess*, PqmBlock) override {}
    void DataBlockRemoved(TqmBaseTransaction*, TqmBaseFileHeaderAccess*, PqmBlock) override {}
    uint32_t GetFirstManagementBlock(TqmBaseFileHeaderAccess* aHeaderAccess) override;
    void SetFirstManagementBlock(TqmBaseFileHeaderAccess* aHeaderAccess, uint32_t aValue) override;

  private:
    uint16_t bhhhHeaderSection;
};

class TqmSegmentedBlobEngine : public TqmBaseBlobEngine
{
    QM_CLASS(TqmSegmentedBlobEngine)

  public:
    // Needs a TqmHeapBlobDescriptor with a heap descriptor (10004). With a transaction (a new table)
    // the header section is created and zeroed; without one it is looked up.
    TqmSegmentedBlobEngine(TqmBaseBlobDescriptor* aDescriptor, TqmBaseTransaction* aTrans,
                           const TqmBlockAccessList& aFiles);
    ~TqmSegmentedBlobEngine() override;
    static TqmBaseBlobEngine* Make(TqmBaseBlobDescriptor* aDescriptor, TqmBaseTransaction* aTrans,
                                   const TqmBlockAccessList& aFiles);
    static void ValidateDescriptor(TqmBaseBlobDescriptor* aDescriptor);

    void AddBlob(TqmBaseTransaction* aTrans, int64_t& aBlobNr) override;
    void AddBlobLink(TqmBaseTransaction* aTrans, const std::u16string& aTableName, int64_t aTableBlobNr,
                     int64_t& aBlobNr) override;
    void AddFileBlob(TqmBaseTransaction* aTrans, const std::u16string& aFileName, int64_t& aBlobNr) override;
    void DeleteBlob(TqmBaseTransaction* aTrans, int64_t aBlobNr) override;
    // Frees the BLOB only while it is empty as created (kind 0), and only inside a transaction.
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
    void Rollback(TqmBaseTransaction* aTrans) override;

    uint16_t HeaderSection() const { return beHeaderSection; }
    TqmBaseHeapEngine* HeapEngine() const { return beHeapEngine; }

  protected:
    virtual TqmHeapHeaderHandler* CreateHeaderHandler();

  private:
    friend class TqmSegmentedBlobTree;

    uint16_t beHeaderSection = 0;
    TqmBaseHeapEngine* beHeapEngine = nullptr;
};

void qmRegisterSegmentedBlobEngine();
void qmUnregisterSegmentedBlobEngine();

} // namespace qm
