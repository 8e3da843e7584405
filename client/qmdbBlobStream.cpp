/*
 * Gives stream access to the data of a BLOB field in three ways: through the engine cursor for the
 * active record, read-only from a block already in memory, and through a memory stream that
 * collects values for a batch append. The common base links each stream into its dataset's list
 * for as long as it lives and raises errors through the dataset, so that they name the field. The
 * engine stream looks up the BLOB number in the record buffer for each call; when a reader finds
 * the BLOB changed, it re-reads the record, stores the new number there and tries again.
 */
#include "client/qmdbBlobStream.h"

#include "client/dataset/BlobFields.h"
#include "client/qmdbBase.h"
#include "client/qmdbDataSet.h"
#include "client/qmdbUtils.h"
#include "foundation/qmllStreams.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace qm
{

namespace
{

inline constexpr char16_t SqmNoAccessWhileFiltering[] =
    u"No access to field whilst DataSet is being filtered";
inline constexpr char16_t SqmReadOnlyBlobForWrite[] =
    u"The field is readonly but BLOB stream is being opened for read/write access";
inline constexpr char16_t SqmBlobWriteNotEditing[] =
    u"The BLOB stream is being opened for read/write access but the DataSet is not being edited";
inline constexpr char16_t SqmNoFieldBuffer[] = u"No access to field buffer";

// Codes that say the BLOB was replaced or moved under a reader: the BLOB engines' own and category $23.
bool BlobChangedCode(uint32_t aCode)
{
    return aCode == 15409 || aCode == 15416 || aCode == 15492 || aCode == 15493 ||
           qmdbCategory(aCode) == 0x23;
}

// A memory stream over the caller's buffer: BlobRead writes straight into it.
class TFixedMemoryStream : public TStream
{
  public:
    TFixedMemoryStream(void* aMemory, int64_t aSize) : fMemory(static_cast<uint8_t*>(aMemory)), fSize(aSize)
    {
    }
    int64_t Read(void*, int64_t) override { return 0; }
    // Writes no further than the end of the buffer and returns what fitted: with 10 bytes and
    // position 8, a write of 5 stores 2. A position past the end stores nothing.
    int64_t Write(const void* aBuffer, int64_t aCount) override
    {
        const int64_t n = std::clamp<int64_t>(fSize - fPosition, 0, aCount);
        if (n > 0) std::memcpy(fMemory + fPosition, aBuffer, size_t(n));
        fPosition += n;
        return n;
    }
    int64_t Seek(int64_t aOffset, int aOrigin) override
    {
        fPosition = aOrigin == soFromBeginning ? aOffset
                    : aOrigin == soFromCurrent ? fPosition + aOffset
                                               : fSize + aOffset;
        return fPosition;
    }

  private:
    uint8_t* fMemory;
    int64_t fSize;
    int64_t fPosition = 0;
};

} // namespace

// The field must belong to a TqmDataset, as the cast is unchecked. The cursor calls count fields
// from 0 and FieldNo from 1, hence the subtraction. The new stream goes to the tail of the
// dataset's list.
TqmBaseBlobStream::TqmBaseBlobStream(TBlobField& aField, TBlobStreamMode aMode)
    : bbsField(aField), bbsFieldNo(aField.FieldNo() - 1),
      bbsDataset(*static_cast<TqmDataset*>(aField.DataSet())), bbsMode(aMode)
{
    bbsDataSetPrev = bbsDataset.dsBlobStreamsTail;
    if (bbsDataSetPrev)
        bbsDataSetPrev->bbsDataSetNext = this;
    else
        bbsDataset.dsBlobStreamsHead = this;
    bbsDataset.dsBlobStreamsTail = this;
}

// A missing neighbour means this stream was the head or the tail, so the dataset's own pointer is
// moved instead; a lone stream leaves both null. The dataset has to outlive its streams, because
// this writes to it.
TqmBaseBlobStream::~TqmBaseBlobStream()
{
    if (bbsDataSetPrev)
        bbsDataSetPrev->bbsDataSetNext = bbsDataSetNext;
    else
        bbsDataset.dsBlobStreamsHead = bbsDataSetNext;
    if (bbsDataSetNext)
        bbsDataSetNext->bbsDataSetPrev = bbsDataSetPrev;
    else
        bbsDataset.dsBlobStreamsTail = bbsDataSetPrev;
}

void TqmBaseBlobStream::CheckBlobError(uint32_t aErrorCode)
{
    if (aErrorCode != 0) bbsDataset.RaiseFieldError(bbsField, aErrorCode);
}

void TqmBaseBlobStream::RaiseBlobError(std::u16string_view aMessage)
{
    bbsDataset.RaiseFieldError(bbsField, aMessage);
}

// ---------------------------------------------------------------------------------------------------

TqmBlobStream::TqmBlobStream(TBlobField& aField, bool aReadOrg, TBlobStreamMode aMode)
    : TqmBaseBlobStream(aField, aMode)
{
    // The base is in the dataset's list already; a failure below unlinks it again.
    if (bbsDataset.State() == dsFilter) RaiseBlobError(SqmNoAccessWhileFiltering);
    if (aMode != bmRead)
    {
        // A positive IgnoreReadOnly lifts the field's read-only flag, but nothing lifts the ban on
        // writing with aReadOrg.
        if ((aField.ReadOnly() && bbsDataset.IgnoreReadOnly() <= 0) || aReadOrg)
            RaiseBlobError(SqmReadOnlyBlobForWrite);
        if (bbsDataset.State() != dsEdit && bbsDataset.State() != dsInsert)
            RaiseBlobError(SqmBlobWriteNotEditing);
    }
    bsReadOrg = aReadOrg;
    bsBuffer = bbsDataset.GetActiveRecordBuffer();
    // A reader without a record buffer is allowed and behaves like an empty BLOB; a writer is
    // refused.
    bsOpened = bsBuffer != nullptr;
    if (!bsOpened && aMode != bmRead) RaiseBlobError(SqmNoFieldBuffer);
    // Comes last because SetSize needs bsOpened and bsBuffer. It also sets bsModified, so opening
    // with bmWrite counts as a change even if nothing is written.
    if (aMode == bmWrite) Truncate();
}

// The change is announced once, when the stream closes, and not at each write. The base destructor
// unlinks the stream only after this.
TqmBlobStream::~TqmBlobStream()
{
    if (!bsOpened || !bsModified) return;
    bbsField.SetModified(true);
    try
    {
        bbsDataset.DataEvent(deFieldChange, reinterpret_cast<intptr_t>(&bbsField));
    }
    catch (...)
    {
        // A control's failure to show the change must not escape a destructor.
    }
}

// Read from the buffer each time, so a number stored by Refresh or by the preparation for writing
// takes effect at once. 0 means there is no BLOB.
int64_t TqmBlobStream::Number() const
{
    return bsBuffer ? bbsDataset.BlobNumber(bsBuffer, bbsField) : 0;
}

// The engine takes 32-bit offsets: 4294967295 still passes, while 4294967296 or a negative
// position gives the error code and leaves aOffset untouched.
uint32_t TqmBlobStream::EngineOffset(int64_t aPosition, uint32_t& aOffset) const
{
    if (aPosition < 0 || aPosition > int64_t(std::numeric_limits<uint32_t>::max()))
        return qmdbInvalidBlobOffset;
    aOffset = uint32_t(aPosition);
    return 0;
}

// True tells the caller that the buffer now holds another BLOB number and the call is worth
// repeating. Streams that can write are never refreshed. aCode may come back changed.
bool TqmBlobStream::Retry(uint32_t& aCode)
{
    if (bbsMode != bmRead || !BlobChangedCode(aCode)) return false;
    return Refresh(aCode);
}

// Re-reads the current record into a spare buffer and compares BLOB numbers, leaving the other
// fields of the active buffer alone. An unchanged number returns false, so the caller reports the
// first error. A record that is gone sets the number to 0 and puts its own code into aCode.
bool TqmBlobStream::Refresh(uint32_t& aCode)
{
    // The engine's message for the failing code survives the re-read.
    uint32_t pendingCode = 0;
    std::u16string pending;
    EqmBaseException::GetLastConvertedException(pendingCode, pending);
    const uint32_t failing = aCode;
    bool changed = false;
    uint8_t* spare = bbsDataset.AllocSpareBuffer();
    // Frees the buffer on every way out, also when a call below throws.
    TqmScopeExit freeSpare([&] { bbsDataset.FreeSpareBuffer(spare); });
    bbsDataset.SyncCursorPosition();
    const uint32_t code = bbsDataset.AbstractCursor()->RecordGet(qmltNoLock, spare);
    if (code == qmdbKeyDeleted || code == qmdbNoCurrentRecord)
    {
        aCode = code;
        bbsDataset.SetBlobNumber(bsBuffer, bbsField, 0);
        changed = true;
    }
    else
    {
        const int64_t fresh = bbsDataset.BlobNumber(spare, bbsField);
        if (fresh != Number())
        {
            bbsDataset.SetBlobNumber(bsBuffer, bbsField, fresh);
            changed = true;
        }
    }
    // The re-read may have left a message of its own. The saved one is put back only while aCode
    // is still the code it was saved for.
    if (aCode == failing) EqmBaseException::SetLastConvertedException(pendingCode, pending);
    return changed;
}

// Each further turn needs a successful Retry, that is, a new BLOB number. If the refresh leaves
// number 0, the size is 0 and no error is raised.
int64_t TqmBlobStream::GetSize()
{
    for (;;)
    {
        if (!bsOpened) return 0;
        const int64_t number = Number();
        if (number == 0) return 0;
        uint32_t length = 0;
        uint32_t code = bbsDataset.AbstractCursor()->BlobGetLength(bbsFieldNo, number, length, bsReadOrg);
        if (code == 0) return length;
        if (!Retry(code))
        {
            CheckBlobError(code);
            return 0;
        }
        if (Number() == 0) return 0;
    }
}

// Reads in pieces of bsChunkSize, or in one piece when that is not positive. With a chunk size of
// 4, a request for 10 bytes and 6 left in the BLOB, it gets 4, then 2, and stops with 6.
int64_t TqmBlobStream::Read(void* aBuffer, int64_t aCount)
{
    if (!bsOpened || Number() == 0 || aCount <= 0) return 0;
    TFixedMemoryStream target(aBuffer, aCount);
    int64_t remaining = aCount;
    int64_t done = 0;
    while (remaining > 0)
    {
        const int64_t chunk = bsChunkSize > 0 && bsChunkSize < remaining ? bsChunkSize : remaining;
        // Serves twice: to rewind the target when a failed attempt is repeated, and to measure how
        // much arrived, since BlobRead returns only a code.
        const int64_t mark = target.Position();
        uint32_t offset = 0;
        uint32_t code = EngineOffset(bsPosition, offset);
        if (code == 0)
        {
            const uint32_t length = uint32_t(std::min<int64_t>(chunk, std::numeric_limits<uint32_t>::max()));
            code = bbsDataset.AbstractCursor()->BlobRead(bbsFieldNo, Number(), offset, length, target,
                                                         bsReadOrg);
            if (code != 0 && Retry(code))
            {
                target.SetPosition(mark);
                // The repeat happens once per piece. A BLOB that has vanished is turned into the
                // invalid-offset code, which is handled below as having no data.
                code = Number() != 0 ? bbsDataset.AbstractCursor()->BlobRead(bbsFieldNo, Number(), offset,
                                                                             length, target, bsReadOrg)
                                     : qmdbInvalidBlobOffset;
            }
        }
        if (code == qmdbKeyDeleted || code == qmdbNoCurrentRecord || code == qmdbInvalidBlobOffset) return 0;
        CheckBlobError(code);
        const int64_t got = target.Position() - mark;
        bsPosition += got;
        done += got;
        remaining -= got;
        if (got < chunk) break;
    }
    return done;
}

int64_t TqmBlobStream::Write(const void* aBuffer, int64_t aCount)
{
    if (aCount <= 0 || !bsOpened || bbsMode == bmRead) return 0;
    // Must precede the loop, as it may give the record another BLOB number, which Number() then
    // picks up.
    CheckBlobError(bbsDataset.PrepareBlobForWrite(bsBuffer, bbsField));
    const auto* bytes = static_cast<const uint8_t*>(aBuffer);
    int64_t written = 0;
    while (written < aCount)
    {
        const int64_t left = aCount - written;
        const int64_t chunk = bsChunkSize > 0 && bsChunkSize < left ? bsChunkSize : left;
        // Both ends must be offsets the engine can take.
        uint32_t end = 0, offset = 0;
        // Checked before the piece is sent: at position 4294967290 a piece of 10 would end at
        // 4294967300 and is refused whole.
        CheckBlobError(EngineOffset(bsPosition + chunk, end));
        CheckBlobError(EngineOffset(bsPosition, offset));
        CheckBlobError(bbsDataset.AbstractCursor()->BlobWrite(bbsFieldNo, Number(), offset, uint32_t(chunk),
                                                              bytes + written));
        bsPosition += chunk;
        written += chunk;
    }
    bsModified = true;
    return aCount;
}

// The position isn't checked here, only when it is turned into an engine offset. Seeking from the
// end asks the engine for the size and so can raise an error; with size 100 and offset -10 the
// position becomes 90.
int64_t TqmBlobStream::Seek(int64_t aOffset, int aOrigin)
{
    switch (aOrigin)
    {
    case soFromBeginning:
        bsPosition = aOffset;
        break;
    case soFromCurrent:
        bsPosition += aOffset;
        break;
    case soFromEnd:
        bsPosition = GetSize() + aOffset;
        break;
    default:
        break;
    }
    return bsPosition;
}

// A reader gets the read-only error even when it has no buffer. The stream position stays where it
// was.
void TqmBlobStream::SetSize(int64_t aNewSize)
{
    if (bbsMode == bmRead) CheckBlobError(qmdbReadOnlyField);
    if (!bsOpened) return;
    uint32_t length = 0;
    CheckBlobError(EngineOffset(aNewSize, length));
    CheckBlobError(bbsDataset.TruncateBlob(bsBuffer, bbsField, length));
    bsModified = true;
}

void TqmBlobStream::Truncate()
{
    SetSize(bsPosition);
}

// ---------------------------------------------------------------------------------------------------

namespace
{

// Called while the base's arguments are evaluated, so a wrong mode is refused before the stream is
// linked into the dataset's list.
TBlobField& ReadOnlyMode(TBlobField& aField, TBlobStreamMode aMode)
{
    if (aMode != bmRead) throw EqmDatabaseError::qmCreate(qmdbReadOnlyField);
    return aField;
}

} // namespace

TqmBlockModeBlobStream::TqmBlockModeBlobStream(TBlobField& aField, TBlobStreamMode aMode)
    : TqmBaseBlobStream(ReadOnlyMode(aField, aMode), aMode)
{
    // Null when there is no BLOB, which reads as empty. Otherwise it points to a 4-byte length
    // followed by the data; the stream doesn't free it.
    bmbsBlob = bbsDataset.BlockReadBlob(aField);
}

int64_t TqmBlockModeBlobStream::Length() const
{
    if (!bmbsBlob) return 0;
    uint32_t length;
    // Copied bytewise because the block need not be aligned for a 32-bit read.
    std::memcpy(&length, bmbsBlob, 4);
    return length;
}

int64_t TqmBlockModeBlobStream::Read(void* aBuffer, int64_t aCount)
{
    if (!bmbsBlob) return 0;
    // Limits the read to what is left: with length 10, position 8 and aCount 5 it copies 2 bytes.
    // A position past the end or a negative aCount gives 0.
    const int64_t n = std::clamp<int64_t>(Length() - bmbsPosition, 0, std::max<int64_t>(aCount, 0));
    if (n > 0) std::memcpy(aBuffer, bmbsBlob + 4 + bmbsPosition, size_t(n));
    bmbsPosition += n;
    return n;
}

int64_t TqmBlockModeBlobStream::Seek(int64_t aOffset, int aOrigin)
{
    switch (aOrigin)
    {
    case soFromBeginning:
        bmbsPosition = aOffset;
        break;
    case soFromCurrent:
        bmbsPosition += aOffset;
        break;
    case soFromEnd:
        bmbsPosition = Length() + aOffset;
        break;
    default:
        break;
    }
    return bmbsPosition;
}

void TqmBlockModeBlobStream::SetSize(int64_t)
{
    CheckBlobError(qmdbReadOnlyField);
}

void TqmBlockModeBlobStream::Truncate()
{
    CheckBlobError(qmdbReadOnlyField);
}

// ---------------------------------------------------------------------------------------------------

TqmBatchAppendBlobStream::TqmBatchAppendBlobStream(TBlobField& aField, TBlobStreamMode aMode)
    : TqmBaseBlobStream(aField, aMode), babsStream(bbsDataset.BatchAppendBlob(bbsFieldNo))
{
    // Only bmWrite discards what was collected for the field before; the other modes keep it.
    if (aMode == bmWrite) babsStream.SetSize(0);
    babsStream.SetPosition(0);
}

// The position belongs to the collecting stream, which outlives this one, so it is rewound for
// whoever reads it next.
TqmBatchAppendBlobStream::~TqmBatchAppendBlobStream()
{
    babsStream.SetPosition(0);
}

int64_t TqmBatchAppendBlobStream::Read(void* aBuffer, int64_t aCount)
{
    return babsStream.Read(aBuffer, aCount);
}

int64_t TqmBatchAppendBlobStream::Write(const void* aBuffer, int64_t aCount)
{
    return bbsMode == bmRead ? 0 : babsStream.Write(aBuffer, aCount);
}

int64_t TqmBatchAppendBlobStream::Seek(int64_t aOffset, int aOrigin)
{
    return babsStream.Seek(aOffset, aOrigin);
}

int64_t TqmBatchAppendBlobStream::GetSize()
{
    return babsStream.Size();
}

void TqmBatchAppendBlobStream::SetSize(int64_t aNewSize)
{
    babsStream.SetSize(aNewSize);
}

void TqmBatchAppendBlobStream::Truncate()
{
    // Only ever shortens: position 30 of 100 leaves 30 bytes, while a position at or past the end
    // changes nothing.
    if (babsStream.Position() < babsStream.Size()) babsStream.SetSize(babsStream.Position());
}

} // namespace qm
