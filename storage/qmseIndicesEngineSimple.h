#pragma once
// The indices engine "sy3fPpxucqv": per table file that holds indexes, one indices header block with
// the facts of every index, found through a 4-byte header section (named by the indices descriptor)
// that holds its block number, -1 while the file has none.
//
// Indices header block "QMIH" (little-endian), one per file, never freed:
//   0 common block header, 16 u64 change counter, 36 block type 0,
//   40 key length of index 0 .. 255 (u16), 552 key count (u32), 1576 root block (i32, -1 = empty
//   index), 2600 page count (u32). Entries are indexed by index number; a file holds entries only for
//   the indexes it stores, the others keep their initial values.

#include "storage/qmsrIndexEngineBase.h"

namespace qm
{

QM_DECLARE_EXCEPTION(EqmSimpleIndicesEngineException, EqmBaseIndicesEngineException)

inline constexpr uint8_t qmIndicesHeaderSectionSize = 4;
inline constexpr size_t qmihKeyLengths = 40;
inline constexpr size_t qmihKeyCounts = 552;
inline constexpr size_t qmihRoots = 1576;
inline constexpr size_t qmihPageCounts = 2600;
inline constexpr size_t qmihEnd = 3624;
inline constexpr int32_t qmihEntries = 256;

class TqmSimpleIndicesEngine : public TqmBaseIndicesEngine
{
    QM_CLASS(TqmSimpleIndicesEngine)

  public:
    // With a transaction (the table or its indexes are being built) every file of the table gets the
    // header section (overwritten when aAddToExisting) and each index its entry; without one the
    // sections are looked up and each index's key length checked (8961 when missing or different).
    TqmSimpleIndicesEngine(TqmBaseIndicesDescriptor* aDescriptor, const TqmBlockAccessList& aFiles,
                           TqmBaseRecordEngine* aRecordEngine, TqmBaseTransaction* aTrans,
                           bool aAddToExisting);
    static TqmBaseIndicesEngine* Make(TqmBaseIndicesDescriptor* aDescriptor, const TqmBlockAccessList& aFiles,
                                      TqmBaseRecordEngine* aRecordEngine, TqmBaseTransaction* aTrans,
                                      bool aAddToExisting);

    TqmBaseIndexHeaderAccess* CreateHeaderAccess(TqmBaseTransaction* aTrans, TqmBaseIndexEngine* aIndex,
                                                 bool aFileMarkDirty, bool aIndexMarkDirty,
                                                 int32_t aFieldCount, int32_t aPartialLen) override;
    TqmBaseIndexHeaderAccess* PlaceHeaderAccess(void* aStorage, size_t aSize, TqmBaseTransaction* aTrans,
                                                TqmBaseIndexEngine* aIndex, bool aFileMarkDirty,
                                                bool aIndexMarkDirty, int32_t aFieldCount,
                                                int32_t aPartialLen) override;
    // The offset of the section in the header of index aIndex's file.
    uint16_t HeaderSection(int32_t aIndex) const { return ineHeaderSection.at(size_t(aIndex)); }
    // The indices header block of index aIndex's file as last read from its section, -1 before; the
    // block is never freed, so an access need not read the file header to find it.
    int32_t HeaderBlock(int32_t aIndex) const
    {
        return size_t(aIndex) < ineHeaderBlock.size() ? ineHeaderBlock[size_t(aIndex)] : -1;
    }

  protected:
    // The file's indices header block is made with its first index; the index's key length is entered
    // and its root cleared.
    void IndexAdded(TqmBaseTransaction* aTrans, int32_t aIndex) override;
    // The entries behind the index move down in every file; entry 255 is reset.
    void IndexRemoved(TqmBaseTransaction* aTrans, int32_t aIndex) override;
    void IndexForgotten(int32_t aIndex) override;

  private:
    void SetHeaderBlock(int32_t aIndex, int32_t aBlock);

    std::vector<uint16_t> ineHeaderSection;
    std::vector<int32_t> ineHeaderBlock;
};

class TqmSimpleIndicesHeaderAccess : public TqmBaseIndexHeaderAccess
{
  public:
    TqmSimpleIndicesHeaderAccess(TqmBaseTransaction* aTrans, TqmSimpleIndicesEngine* aIndices,
                                 TqmBaseIndexEngine* aIndex, bool aFileMarkDirty, bool aIndexMarkDirty,
                                 int32_t aFieldCount, int32_t aPartialLen);
    ~TqmSimpleIndicesHeaderAccess() override;

    int32_t IndexRoot() override;
    void SetIndexRoot(int32_t aValue) override;
    uint32_t IndexPageCount() override;
    void SetIndexPageCount(uint32_t aValue) override;
    uint32_t IndexKeyCount() override;
    void SetIndexKeyCount(uint32_t aValue) override;
    TqmLSN IndexLSN() override;

    // The indices header block (fetched on first use), and its entries from offset 40.
    PqmBlock InxBlock();
    uint8_t* InxHeader() { return InxBlock() + qmihKeyLengths; }

  private:
    size_t Entry(size_t aArray, size_t aWidth) const { return aArray + aWidth * size_t(haIndexNumber); }

    TqmSimpleIndicesEngine* haIndices;
    uint16_t haHeaderSection;
    int32_t haIndexNumber;
    PqmBlock haInxBlock = nullptr;
    TqmReleaseMethod haInxRelease;
};

// The engine under "sy3fPpxucqv" in the indices family (storage start and stop).
void qmRegisterSimpleIndicesEngine();
void qmUnregisterSimpleIndicesEngine();

} // namespace qm
