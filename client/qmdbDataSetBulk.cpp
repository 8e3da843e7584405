// The bulk side of the client dataset: block reading (records fetched forward in batches and read in
// place in the batch stream), batch appending (posted records collected with their BLOBs and inserted
// with one engine call), copying records between datasets, deleting every record, the table's named
// streams and its auto-increment value.
//
// Block-read stream (the cursor's RecordGetBatch writes it): a 32-bit batch result, a 32-bit record
// count, then per record a 32-bit entry length and the entry: the record image, the bookmark (with
// gboBookmarks) and, with gboBlobs, per non-empty BLOB field a 32-bit length and the bytes; the field
// then holds the stream offset of that length word.
//
// Batch-append stream (the cursor's RecordInsertBatch reads it): 0, the record count, then per record
// a 32-bit entry length, the record image and per BLOB field with data (in field order) a 32-bit length
// and the bytes; the field holds the stream offset of the length word.

#include "client/dataset/BlobFields.h"
#include "client/qmdbBase.h"
#include "client/qmdbDataSet.h"
#include "client/qmdbUtils.h"
#include "dictionary/qmsdValidationEngines.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace qm
{

namespace
{

// Codes of a batch the engine wrote wrongly and of a BLOB a batch cannot carry.
constexpr uint32_t cIncompatibleStream = 15498;
constexpr uint32_t cInvalidBlobHandle = 10030;
constexpr uint32_t cBlobTooLarge = 15490;
// The header of both batch streams: a result (or 0) and the record count.
constexpr int64_t cBatchHeaderSize = 8;
// BLOB bytes are copied into a batch in pieces of this size.
constexpr int64_t cBatchCopyPiece = 1 << 20;

uint32_t ReadU32(const uint8_t* aAt)
{
    uint32_t value;
    std::memcpy(&value, aAt, 4);
    return value;
}

void WriteU32(uint8_t* aAt, uint32_t aValue)
{
    std::memcpy(aAt, &aValue, 4);
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Block reading

bool TqmDataset::BlockReading() const
{
    return dsBlockReadStream && TDataSet::BlockReadSize() > 0 &&
           (State() == dsBlockRead || State() == dsCalcFields);
}

uint8_t* TqmDataset::BlockReadRecord() const
{
    if (!dsBlockReadStream || IsEmpty() || dsBlockReadPos < 1) return nullptr;
    return static_cast<uint8_t*>(dsBlockReadStream->Memory()) + dsBlockReadStream->Position() + 4;
}

void TqmDataset::SetBlockReadSize(int aValue)
{
    // The engine answers batches without a record for sizes of its header or less.
    if (aValue > 0 && aValue <= cBatchHeaderSize) RaiseCode(qmdbInvalidParameter);
    const int32_t value = std::max(aValue, 0);
    dsBlockReadSize = value;
    SetUniDirectional(value > 0);
    if (!Active())
    {
        if (TDataSet::BlockReadSize() != 0) TDataSet::SetBlockReadSize(0);
        return;
    }
    const bool wasOn = TDataSet::BlockReadSize() > 0;
    // Normal browsing comes back on the record the block read showed.
    TBookmark current;
    if (wasOn && value == 0 && State() == dsBlockRead && (dsBlockReadBatchOptions & gboBookmarks))
        if (uint8_t* record = BlockReadRecord())
            current.assign(record + dsRecordLength, record + dsRecordLength + BookmarkBytes());
    TDataSet::SetBlockReadSize(value);
    ResetBlockRead();
    if (!wasOn || value != 0) return;
    ClearBuffers();
    if (current.empty() || dsAbstractCursor->SetToBookmark(current.data(), uint32_t(current.size())) != 0)
        InternalFirst();
    Resync({});
    UpdateBufferCount();
}

void TqmDataset::ResetBlockRead()
{
    dsSpareBlockReadStream = State() == dsBlockRead ? std::move(dsBlockReadStream) : nullptr;
    dsBlockReadStream.reset();
    dsBlockReadCount = 0;
    dsBlockReadPos = 0;
    dsBlockReadEof = false;
    if (State() != dsBlockRead) return;
    try
    {
        UpdateBufferCount();
        ActivateBuffers();
        if (!dsInternalWriteOnly)
            CheckEngineResult(FlipOrder() ? dsAbstractCursor->SetToEnd() : dsAbstractCursor->SetToBegin());
        BlockReadNext();
        SetBof(true);
    }
    catch (...)
    {
        ClearBuffers();
        try
        {
            SetBlockReadSize(0);
            First();
        }
        catch (...)
        {
            // The first failure is the one to report.
        }
        throw;
    }
}

void TqmDataset::ReadBatchHeader()
{
    TqmMemoryStream& stream = *dsBlockReadStream;
    const int64_t size = stream.Size();
    auto* memory = static_cast<const uint8_t*>(stream.Memory());
    if (size < cBatchHeaderSize) RaiseCode(cIncompatibleStream);
    const uint32_t count = ReadU32(memory + 4);
    // Every entry lies inside the stream and holds at least what the options promised, so that a
    // record is never read outside the batch.
    const int64_t least =
        int64_t(dsRecordLength) + ((dsBlockReadBatchOptions & gboBookmarks) ? int64_t(BookmarkSize()) : 0);
    int64_t at = cBatchHeaderSize;
    for (uint32_t i = 0; i < count; ++i)
    {
        if (at + 4 > size) RaiseCode(cIncompatibleStream);
        const int64_t length = ReadU32(memory + at);
        if (length < least || at + 4 + length > size) RaiseCode(cIncompatibleStream);
        at += 4 + length;
    }
    dsBlockReadCount = int32_t(std::min<uint32_t>(count, uint32_t(std::numeric_limits<int32_t>::max())));
    stream.SetPosition(cBatchHeaderSize);
}

void TqmDataset::BlockReadNext()
{
    SetBof(false);
    if (dsBlockReadPos < dsBlockReadCount)
    {
        TqmMemoryStream& stream = *dsBlockReadStream;
        const uint32_t length = ReadU32(static_cast<const uint8_t*>(stream.Memory()) + stream.Position());
        stream.SetPosition(stream.Position() + 4 + length);
        ++dsBlockReadPos;
    }
    else if (dsInternalWriteOnly || dsBlockReadEof)
    {
        ClearBuffers();
        return;
    }
    else
    {
        if (!dsBlockReadStream)
            dsBlockReadStream = dsSpareBlockReadStream ? std::move(dsSpareBlockReadStream)
                                                       : std::make_unique<TqmMemoryStream>();
        dsBlockReadStream->SetSize(0);
        dsBlockReadCount = 0;
        dsBlockReadPos = 0;
        dsBlockReadBatchOptions = dsBlockReadOptions;
        const bool forward = !FlipOrder();
        CheckEngineResult(RetryFilterTimeout(
            [&](bool)
            {
                return dsAbstractCursor->RecordGetBatch(TDataSet::BlockReadSize(), dsBlockReadBatchOptions,
                                                        dsBlockReadStream.get(), -1, forward);
            }));
        uint32_t result = ReadU32(static_cast<const uint8_t*>(dsBlockReadStream->Memory()));
        ReadBatchHeader();
        if (FlipOrder() && (result == qmdbBof || result == qmdbEof))
            result = result == qmdbBof ? qmdbEof : qmdbBof;
        if (result == qmdbEof)
            dsBlockReadEof = true;
        else if (result != 0 && result != qmdbFilterTimedOut)
            RaiseCode(result);
        // A batch without a record is the end of the data, whatever its result.
        if (dsBlockReadCount == 0)
        {
            dsBlockReadEof = true;
            ClearBuffers();
            return;
        }
        dsBlockReadPos = 1;
    }
    if (CalcFieldsSize() > 0) GetCalcFields(TempBuffer());
    DataEvent(deDataSetScroll, 0);
}

TBookmark TqmDataset::GetBookmark()
{
    if (State() != dsBlockRead) return TDataSet::GetBookmark();
    const TqmRecordGetBatchExOptions options =
        dsBlockReadStream ? dsBlockReadBatchOptions : dsBlockReadOptions;
    if (!(options & gboBookmarks)) RaiseCodeMsg(qmdbNotSupported, SqmBookmarkInBlockRead);
    const uint8_t* record = BlockReadRecord();
    if (!record) return {};
    return TBookmark(record + dsRecordLength, record + dsRecordLength + BookmarkBytes());
}

const uint8_t* TqmDataset::BlockReadBlob(const TField& aField)
{
    const uint8_t* record = BlockReadRecord();
    if (!record || !(dsBlockReadBatchOptions & gboBlobs)) return nullptr;
    bool isNull = true;
    int64_t offset = 0;
    dsFieldsDescriptor->GetRecordField(aField.FieldNo() - 1, record, isNull, &offset);
    if (isNull || offset == 0) return nullptr;
    // The BLOB lies behind the record image and bookmark of the current entry, inside the entry.
    const auto* memory = static_cast<const uint8_t*>(dsBlockReadStream->Memory());
    const int64_t entry = dsBlockReadStream->Position();
    const int64_t entryEnd = entry + 4 + ReadU32(memory + entry);
    const int64_t dataStart =
        entry + 4 + dsRecordLength + ((dsBlockReadBatchOptions & gboBookmarks) ? BookmarkSize() : 0);
    const int64_t at = int64_t(uint32_t(offset));
    if (uint64_t(offset) > std::numeric_limits<uint32_t>::max() || at < dataStart || at + 4 > entryEnd ||
        at + 4 + int64_t(ReadU32(memory + at)) > entryEnd)
        RaiseFieldError(aField, cInvalidBlobHandle);
    return memory + at;
}

// ---------------------------------------------------------------------------------------------------
// Batch appending

TqmMemoryStream& TqmDataset::BatchAppendBlob(int32_t aFieldIndex)
{
    if (dsBatchAppendBlobs.size() < size_t(dsFieldsDescriptor->FieldCount()))
        dsBatchAppendBlobs.resize(size_t(dsFieldsDescriptor->FieldCount()));
    std::unique_ptr<TqmMemoryStream>& blob = dsBatchAppendBlobs.at(size_t(aFieldIndex));
    if (!blob) blob = std::make_unique<TqmMemoryStream>(-1);
    return *blob;
}

void TqmDataset::BeginBatchAppend(int32_t aCutoffSize)
{
    CheckBiDirectional();
    ++dsBatchAppend;
    dsBatchAppendStartOffset.resize(size_t(dsBatchAppend), 0);
    dsBatchAppendRecordCount.resize(size_t(dsBatchAppend), 0);
    if (dsBatchAppendData)
    {
        TqmMemoryStream& stream = *dsBatchAppendData;
        dsBatchAppendStartOffset.back() = stream.Size();
        dsBatchAppendRecordCount.back() = int32_t(ReadU32(static_cast<const uint8_t*>(stream.Memory()) + 4));
        stream.SetPosition(stream.Size());
    }
    dsBatchAppendCutoff = aCutoffSize;
    if (dsBatchAppendData && dsBatchAppendData->Size() > dsBatchAppendCutoff) FlushBatchAppend();
}

void TqmDataset::Post()
{
    if (dsBatchAppend > 0 && State() == dsInsert)
        BatchPost();
    else
        TDataSet::Post();
}

void TqmDataset::BatchPost()
{
    CheckBiDirectional();
    CheckActive();
    if (dsBatchAppend <= 0) RaiseMsg(SqmBatchAppendNotStarted);
    // A changed record is written in place; only new records join the batch.
    if (State() != dsInsert)
    {
        TDataSet::Post();
        return;
    }
    UpdateRecord();
    DataEvent(deCheckBrowseMode, 0);
    DoBeforePost();
    uint8_t* record = ActiveBuffer();
    if (dsValidationsHandler) dsValidationsHandler->ValidateRecord(nullptr, record);

    // The entry, worked out before the stream changes: a BLOB the batch cannot carry leaves it as it
    // was.
    std::vector<TqmMemoryStream*> blobs(dsBatchAppendBlobs.size(), nullptr);
    uint64_t entryLength = uint64_t(dsRecordLength);
    for (size_t i = 0; i < dsBatchAppendBlobs.size(); ++i)
    {
        TqmMemoryStream* blob = dsBatchAppendBlobs[i].get();
        if (!blob || blob->Size() == 0) continue;
        blobs[i] = blob;
        entryLength += 4 + uint64_t(blob->Size());
    }
    // Lengths travel in 32 bits: a BLOB of 4 GB or more, or an entry that long, cannot.
    if (entryLength > std::numeric_limits<uint32_t>::max()) RaiseCode(cBlobTooLarge);

    if (!dsBatchAppendData)
    {
        dsBatchAppendData = std::make_unique<TqmMemoryStream>(std::max(dsBatchAppendCutoff, 0));
        const uint32_t header[2] = {0, 0};
        dsBatchAppendData->Write(header, sizeof header);
        // Levels begun before the first record start behind the header.
        for (size_t level = 0; level < dsBatchAppendStartOffset.size(); ++level)
            if (dsBatchAppendStartOffset[level] == 0)
            {
                dsBatchAppendStartOffset[level] = cBatchHeaderSize;
                dsBatchAppendRecordCount[level] = 0;
            }
    }
    TqmMemoryStream& stream = *dsBatchAppendData;
    const int64_t entry = stream.Size();
    std::vector<uint8_t> image(record, record + dsRecordLength);
    int64_t blobAt = entry + 4 + dsRecordLength;
    for (size_t i = 0; i < blobs.size(); ++i)
        if (blobs[i])
        {
            dsFieldsDescriptor->SetRecordField(int32_t(i), image.data(), &blobAt);
            blobAt += 4 + blobs[i]->Size();
        }
    stream.SetPosition(entry);
    const uint32_t length = uint32_t(entryLength);
    stream.Write(&length, 4);
    stream.Write(image.data(), dsRecordLength);
    for (TqmMemoryStream* blob : blobs)
    {
        if (!blob) continue;
        const uint32_t blobLength = uint32_t(blob->Size());
        stream.Write(&blobLength, 4);
        const auto* bytes = static_cast<const uint8_t*>(blob->Memory());
        for (int64_t done = 0; done < blob->Size(); done += cBatchCopyPiece)
            stream.Write(bytes + done, std::min(cBatchCopyPiece, blob->Size() - done));
    }
    auto* memory = static_cast<uint8_t*>(stream.Memory());
    WriteU32(memory + 4, ReadU32(memory + 4) + 1);

    for (TBlobField* blob : dsBlobFields)
        blob->SetModified(false);
    FreeFieldBuffers();
    SetState(dsBrowse);
    DoAfterPost();
    if (stream.Size() > dsBatchAppendCutoff) FlushBatchAppend();
}

std::vector<uint8_t> TqmDataset::SaveBatchImages() const
{
    const auto* memory = static_cast<const uint8_t*>(dsBatchAppendData->Memory());
    const uint32_t count = ReadU32(memory + 4);
    std::vector<uint8_t> images(size_t(count) * size_t(dsRecordLength));
    int64_t at = cBatchHeaderSize;
    for (uint32_t i = 0; i < count; ++i)
    {
        std::memcpy(images.data() + size_t(i) * size_t(dsRecordLength), memory + at + 4,
                    size_t(dsRecordLength));
        at += 4 + ReadU32(memory + at);
    }
    return images;
}

void TqmDataset::RestoreBatchImages(const std::vector<uint8_t>& aImages)
{
    auto* memory = static_cast<uint8_t*>(dsBatchAppendData->Memory());
    const size_t count = aImages.size() / size_t(dsRecordLength);
    int64_t at = cBatchHeaderSize;
    for (size_t i = 0; i < count; ++i)
    {
        std::memcpy(memory + at + 4, aImages.data() + i * size_t(dsRecordLength), size_t(dsRecordLength));
        at += 4 + ReadU32(memory + at);
    }
}

void TqmDataset::FlushBatchAppend()
{
    if (!dsBatchAppendData) return;
    CheckActive();
    TqmMemoryStream& stream = *dsBatchAppendData;
    if (ReadU32(static_cast<const uint8_t*>(stream.Memory()) + 4) > 0)
    {
        // The engine writes BLOB numbers, default and auto-increment values into the images it
        // inserts; a failed insert gets its images back, so that the records can be inserted again.
        const std::vector<uint8_t> images = SaveBatchImages();
        stream.SetPosition(0);
        const uint32_t code = dsAbstractCursor->RecordInsertBatch(&stream);
        if (code != 0)
        {
            RestoreBatchImages(images);
            stream.SetPosition(stream.Size());
            RaiseCode(code);
        }
    }
    dsBatchAppendData.reset();
    std::fill(dsBatchAppendStartOffset.begin(), dsBatchAppendStartOffset.end(), 0);
    std::fill(dsBatchAppendRecordCount.begin(), dsBatchAppendRecordCount.end(), 0);
}

void TqmDataset::EndBatchAppend()
{
    CheckBiDirectional();
    dsBatchAppend = std::max(dsBatchAppend - 1, 0);
    dsBatchAppendStartOffset.resize(size_t(dsBatchAppend));
    dsBatchAppendRecordCount.resize(size_t(dsBatchAppend));
    if (dsBatchAppend == 0) FlushBatchAppend();
}

void TqmDataset::DropBatchAppend()
{
    dsBatchAppendData.reset();
    dsBatchAppendStartOffset.clear();
    dsBatchAppendRecordCount.clear();
}

void TqmDataset::CancelBatchAppend()
{
    // The level ends also when nothing was posted in it.
    const int32_t cancelled = dsBatchAppend;
    dsBatchAppend = std::max(dsBatchAppend - 1, 0);
    if (!dsBatchAppendData)
    {
        dsBatchAppendStartOffset.resize(size_t(dsBatchAppend));
        dsBatchAppendRecordCount.resize(size_t(dsBatchAppend));
        return;
    }
    if (dsBatchAppend == 0 || cancelled <= 0)
    {
        DropBatchAppend();
        return;
    }
    TqmMemoryStream& stream = *dsBatchAppendData;
    const size_t level = size_t(cancelled) - 1;
    stream.SetSize(std::max(dsBatchAppendStartOffset[level], cBatchHeaderSize));
    WriteU32(static_cast<uint8_t*>(stream.Memory()) + 4, uint32_t(dsBatchAppendRecordCount[level]));
    stream.SetPosition(stream.Size());
    dsBatchAppendStartOffset.resize(size_t(dsBatchAppend));
    dsBatchAppendRecordCount.resize(size_t(dsBatchAppend));
}

// ---------------------------------------------------------------------------------------------------
// Whole-table operations

void TqmDataset::CopyRecordsWith(TqmDataset* aSrcTable,
                                 const std::function<uint32_t(TqmAbstractCursor&)>& aCopy)
{
    CheckBiDirectional();
    CheckBrowseMode();
    aSrcTable->CheckBrowseMode();
    if (aSrcTable->Session() != Session()) RaiseCode(qmdbNotSameSession);
    CheckEngineResult(aCopy(*aSrcTable->dsAbstractCursor));
    Resync({});
}

void TqmDataset::CopyRecords(TqmDataset* aSrcTable, bool aCopyBLOBs, int32_t aMaxTransSize)
{
    CopyRecordsWith(aSrcTable,
                    [&](TqmAbstractCursor& aSource) {
                        return aSource.CopyRecords(dsAbstractCursor, aCopyBLOBs ? qmbcmCopyFull : qmbcmNoCopy,
                                                   aMaxTransSize);
                    });
}

void TqmDataset::CopyRecordsEx(TqmDataset* aSrcTable, bool aCopyBLOBs, int32_t aMaxTransSize,
                               bool aCheckValFields)
{
    CopyRecordsWith(aSrcTable,
                    [&](TqmAbstractCursor& aSource)
                    {
                        return aSource.CopyRecordsEx(dsAbstractCursor,
                                                     aCopyBLOBs ? qmbcmCopyFull : qmbcmNoCopy, aMaxTransSize,
                                                     aCheckValFields);
                    });
}

void TqmDataset::DeleteRecords()
{
    if (State() == dsInsert || State() == dsSetKey) Cancel();
    CheckBiDirectional();
    CheckBrowseMode();
    if (dsInternalWriteOnly) return;
    DoBeforeScroll();
    CheckEngineResult(dsAbstractCursor->DeleteRecords());
    InternalFirst();
    Resync({});
    DataEvent(deDataSetChange, 0);
    DoAfterScroll();
}

void TqmDataset::GetStreamList(TStrings& aStreams)
{
    CheckActive();
    CheckEngineResult(dsAbstractCursor->TableStreamGetList(aStreams));
}

void TqmDataset::WriteStream(const std::u16string& aName, TStream& aStream)
{
    CheckActive();
    CheckEngineResult(dsAbstractCursor->TableStreamWrite(aName, aStream));
}

void TqmDataset::ReadStream(const std::u16string& aName, TStream& aStream)
{
    CheckEngineResult(ReadStreamEx(aName, aStream));
}

uint32_t TqmDataset::ReadStreamEx(const std::u16string& aName, TStream& aStream)
{
    CheckActive();
    return dsAbstractCursor->TableStreamRead(aName, aStream);
}

void TqmDataset::DeleteStream(const std::u16string& aName)
{
    CheckActive();
    CheckEngineResult(dsAbstractCursor->TableStreamDelete(aName));
}

uint32_t TqmDataset::GetAutoIncValue()
{
    CheckActive();
    uint32_t value = 0;
    CheckEngineResult(dsAbstractCursor->AutoIncGet(value));
    return value;
}

void TqmDataset::SetAutoIncValue(uint32_t aValue)
{
    CheckActive();
    CheckEngineResult(dsAbstractCursor->AutoIncSet(aValue));
}

} // namespace qm
