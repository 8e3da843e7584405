#pragma once
// The streams over the BLOB fields of a client dataset (the record image holds only the BLOB's 64-bit
// number; the bytes are reached through the engine cursor's BLOB operations).
//
// TqmBaseBlobStream links itself into its dataset's list of open streams while it lives (the dataset
// refuses to move, post, cancel, delete or close meanwhile). TqmBlobStream reads and writes the BLOB
// of the record buffer that was active when it was made, in transfers of at most 512 KB; a stream
// opened for reading recovers when another writer replaced the BLOB under it (it re-reads the record
// and follows the new BLOB number), and answers 0 bytes when the record is gone.
//
// Positions are 64-bit; the engine takes 32-bit offsets, so a position beyond 4 GB is refused with the
// invalid-offset error instead of wrapping.

#include "client/dataset/DbTypes.h"
#include "platform/Stream.h"

#include <cstdint>
#include <string_view>

namespace qm
{

class TBlobField;
class TqmDataset;

class TqmBaseBlobStream : public TStream
{
  public:
    TqmBaseBlobStream(TBlobField& aField, TBlobStreamMode aMode);
    // Leaves the dataset's list.
    ~TqmBaseBlobStream() override;

    TBlobField& Field() const { return bbsField; }
    TqmDataset& DataSet() const { return bbsDataset; }
    TBlobStreamMode Mode() const { return bbsMode; }
    // A non-zero code raises the client error naming the field.
    void CheckBlobError(uint32_t aErrorCode);
    [[noreturn]] void RaiseBlobError(std::u16string_view aMessage);
    virtual void Truncate() = 0;

    TqmBaseBlobStream* bbsDataSetPrev = nullptr;
    TqmBaseBlobStream* bbsDataSetNext = nullptr;

  protected:
    TBlobField& bbsField;
    // The engine field index.
    int32_t bbsFieldNo;
    TqmDataset& bbsDataset;
    TBlobStreamMode bbsMode;
};

class TqmBlobStream : public TqmBaseBlobStream
{
  public:
    // aReadOrg reads the value the record had when editing began.
    TqmBlobStream(TBlobField& aField, bool aReadOrg, TBlobStreamMode aMode);
    // Marks the field modified and tells the controls, when the stream wrote.
    ~TqmBlobStream() override;

    int64_t Read(void* aBuffer, int64_t aCount) override;
    int64_t Write(const void* aBuffer, int64_t aCount) override;
    int64_t Seek(int64_t aOffset, int aOrigin) override;
    int64_t GetSize() override;
    void SetSize(int64_t aNewSize) override;
    // Cuts the BLOB at the position.
    void Truncate() override;
    int32_t ChunkSize() const { return bsChunkSize; }
    void SetChunkSize(int32_t aValue) { bsChunkSize = aValue; }

  private:
    // The field's BLOB number in the stream's buffer (0: none).
    int64_t Number() const;
    // For a read stream and a code that says the BLOB changed under it: re-reads the record; True when
    // the number changed or the record is gone (aCode then becomes 8708 or 8709).
    bool Retry(uint32_t& aCode);
    bool Refresh(uint32_t& aCode);
    // 9998 for a position the engine cannot take.
    uint32_t EngineOffset(int64_t aPosition, uint32_t& aOffset) const;

    uint8_t* bsBuffer = nullptr;
    bool bsModified = false;
    bool bsOpened = false;
    bool bsReadOrg = false;
    int64_t bsPosition = 0;
    int32_t bsChunkSize = 524288;
};

// A BLOB of the current record while the dataset reads in blocks with their BLOBs: the bytes lie in the
// block already. Read-only.
class TqmBlockModeBlobStream : public TqmBaseBlobStream
{
  public:
    // A mode other than bmRead raises 10502.
    TqmBlockModeBlobStream(TBlobField& aField, TBlobStreamMode aMode);

    int64_t Read(void* aBuffer, int64_t aCount) override;
    // Writes nothing.
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t aOffset, int aOrigin) override;
    int64_t GetSize() override { return Length(); }
    // 10502.
    void SetSize(int64_t aNewSize) override;
    void Truncate() override;

  private:
    int64_t Length() const;

    int64_t bmbsPosition = 0;
    // The BLOB's length word in the block, then its bytes; nil without a BLOB.
    const uint8_t* bmbsBlob = nullptr;
};

// A BLOB of a record being inserted in a batch: the bytes are collected in the dataset's stream of the
// field and sent with the batch.
class TqmBatchAppendBlobStream : public TqmBaseBlobStream
{
  public:
    // bmWrite starts the BLOB empty.
    TqmBatchAppendBlobStream(TBlobField& aField, TBlobStreamMode aMode);
    // Leaves the collected bytes for the batch, from their start.
    ~TqmBatchAppendBlobStream() override;

    int64_t Read(void* aBuffer, int64_t aCount) override;
    int64_t Write(const void* aBuffer, int64_t aCount) override;
    int64_t Seek(int64_t aOffset, int aOrigin) override;
    int64_t GetSize() override;
    void SetSize(int64_t aNewSize) override;
    // Cuts the BLOB at the position.
    void Truncate() override;

  private:
    TStream& babsStream;
};

} // namespace qm
