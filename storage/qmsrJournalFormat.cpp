/*
 * Builds a journal as one growing byte buffer and decodes its record headers again. The
 * constructor lays down the header with the completion mark still zero, the Add methods append
 * records through the buffer's end, and Finish sets the mark and closes the journal with a
 * checksummed end record. Finish must come last, since its checksum covers all the bytes before
 * it. Names pass through a per-thread cache of the last one checked, so repeated records for one
 * file skip the conversion.
 */
#include "storage/qmsrJournalFormat.h"

#include "storage/qmsrBufferManager.h"

#include "platform/CodePages.h"
#include "platform/WideStrings.h"

#include <cstring>

namespace qm
{

// ---------------------------------------------------------------------------------------------------
// Writing

namespace
{

// The UTF-8 form of a name; replay writes to it, so it must come back exactly.
std::string JournalName(const std::u16string& aName)
{
    std::string name8 = Utf16ToUtf8(aName);
    // The round trip catches a name that the conversion alters; the length limit counts UTF-8
    // bytes, not UTF-16 units.
    if (name8.empty() || name8.size() > qmJournalMaxNameBytes || Utf8ToUtf16(name8) != aName)
        throw EqmBufferManagerException(
            9218, u"The name of \"%s\" cannot be recorded in a transaction journal", {aName});
    return name8;
}

// The last name checked on this thread: a session's commits name the same table file over and over,
// and each commit has a builder of its own. Compared as bytes: the name is a long path.
const std::string& CheckedJournalName(const std::u16string& aName)
{
    thread_local std::u16string lastName;
    thread_local std::string lastName8;
    // An empty lastName8 means nothing has been checked yet. Without that test an empty first name
    // would match the empty lastName and skip the check.
    if (lastName8.empty() || aName.size() != lastName.size() ||
        std::memcmp(aName.data(), lastName.data(), aName.size() * sizeof(char16_t)) != 0)
    {
        // Converted into a local first, so a name that raises leaves the cached pair as it was.
        std::string name8 = JournalName(aName);
        lastName = aName;
        lastName8 = std::move(name8);
    }
    return lastName8;
}

} // namespace

TqmJournalBuilder::TqmJournalBuilder(uint32_t aKind)
{
    // Room for a small commit at once: a few records with their images.
    jbData.reserve(4 * (qmJournalRecordSize + 4096) + qmJournalRecordSize + qmJournalHeaderSize);
    jbData.resize(qmJournalHeaderSize, 0);
    qmPutCardinal(jbData.data(), 0, qmJournalHeaderSignature);
    qmPutCardinal(jbData.data(), 8, aKind | qmjkCrc32c);
}

size_t TqmJournalBuilder::AppendRecord(const std::u16string& aName, bool aAfterChecksum)
{
    const std::string& name8 = CheckedJournalName(aName);
    const size_t nameBytes = name8.size();
    // A 253-byte name fits the 255-byte field of a plain record, but with an after checksum the
    // field ends at 251, so the name follows and the record takes 268 + 253 = 521 bytes before its
    // image.
    const bool follows = nameBytes > (aAfterChecksum ? qmJournalNameFieldWithChecksum : qmJournalNameField);
    const size_t at = jbData.size();
    jbData.resize(at + qmJournalRecordSize + (follows ? nameBytes : 0), 0);
    uint8_t* r = jbData.data() + at;
    qmPutCardinal(r, 0, qmJournalRecordSignature);
    qmPutByte(r, 10, uint8_t(qmjfUtf8Name | (follows ? qmjfNameFollows : 0)));
    if (follows)
    {
        // Byte 12 stays zero from the resize, which the reader requires of a name that follows.
        qmPutCardinal(r, qmJournalNameOffset, uint32_t(nameBytes));
        std::memcpy(r + qmJournalRecordSize, name8.data(), nameBytes);
    }
    else
    {
        qmPutByte(r, 12, uint8_t(nameBytes));
        std::memcpy(r + qmJournalNameOffset, name8.data(), nameBytes);
    }
    jbRecords++;
    return at;
}

void TqmJournalBuilder::AddRecord(TqmBlockNumber aBlockNumber, TqmBlockSize aSize, uint8_t aImageKind,
                                  const std::u16string& aFileName, const void* aImage,
                                  const void* aAfterImage)
{
    const size_t at = AppendRecord(aFileName, aAfterImage != nullptr);
    uint8_t* r = jbData.data() + at;
    qmPutCardinal(r, 4, aBlockNumber);
    qmPutByte(r, 8, uint8_t(aSize));
    qmPutByte(r, 9, aImageKind);
    // Added to the flags AppendRecord set; overwriting them would lose how the name is stored.
    qmPutByte(r, 10,
              uint8_t(qmGetByte(r, 10) | (aImage ? 0 : qmjfNoImage) |
                      (aAfterImage ? qmjfAfterChecksum | qmjfStoredAfterChecksum : 0)));
    if (aAfterImage)
        qmPutCardinal(r, qmJournalAfterChecksumOffset, qmCrc32c(0, aAfterImage, qmBlockSizeBytes(aSize)));
    // The image is appended as it is, not zero-filled first.
    if (aImage)
    {
        const auto* image = static_cast<const uint8_t*>(aImage);
        // The insert may move the buffer and leave r dangling, so every header field is set before
        // it.
        jbData.insert(jbData.end(), image, image + qmBlockSizeBytes(aSize));
    }
}

void TqmJournalBuilder::AddSibling(const std::u16string& aJournalName)
{
    const size_t at = AppendRecord(aJournalName, false);
    uint8_t* r = jbData.data() + at;
    qmPutByte(r, 9, qmjiSibling);
    qmPutByte(r, 10, uint8_t(qmGetByte(r, 10) | qmjfNoImage));
}

void TqmJournalBuilder::AddRecords(const TqmJournalBuilder& aOther)
{
    // Records hold no offsets into the journal, so they are copied as they are, without the other
    // journal's header.
    jbData.insert(jbData.end(), aOther.jbData.begin() + qmJournalHeaderSize, aOther.jbData.end());
    jbRecords += aOther.jbRecords;
}

void TqmJournalBuilder::Finish(TqmLSN aLSN)
{
    // Set before the checksum is taken, because the checksum covers the header too.
    qmPutCardinal(jbData.data(), 4, qmJournalComplete);
    const size_t at = jbData.size();
    jbData.resize(at + qmJournalRecordSize, 0);
    uint8_t* r = jbData.data() + at;
    qmPutCardinal(r, 0, qmJournalRecordSignature);
    qmPutCardinal(r, 4, jbRecords);
    qmPutByte(r, 9, qmjiEnd);
    qmPutByte(r, 10, qmjfNoImage);
    qmPutInt64(r, 12, aLSN);
    // With one imageless record whose name fits its header, at is 12 + 268 = 280: the checksum
    // covers bytes 0 to 299 and is stored at 300.
    qmPutCardinal(r, 20, qmCrc32c(0, jbData.data(), at + 20));
}

// ---------------------------------------------------------------------------------------------------
// Reading

bool qmReadJournalRecordHeader(const uint8_t* aHeader, TqmJournalRecordHeader& aRecord)
{
    aRecord.BlockNumber = qmGetCardinal(aHeader, 4);
    aRecord.SizeCode = qmGetByte(aHeader, 8);
    aRecord.ImageKind = qmGetByte(aHeader, 9);
    aRecord.Flags = qmGetByte(aHeader, 10);
    // Read whatever the flags say; it means something only with qmjfAfterChecksum, as a long name
    // may otherwise fill these bytes.
    aRecord.AfterChecksum = qmGetCardinal(aHeader, qmJournalAfterChecksumOffset);
    aRecord.NameFollows = (aRecord.Flags & qmjfNameFollows) != 0;
    if (aRecord.NameFollows)
    {
        aRecord.NameBytes = qmGetCardinal(aHeader, qmJournalNameOffset);
        return qmGetByte(aHeader, 12) == 0 && aRecord.NameBytes > 0 &&
               aRecord.NameBytes <= qmJournalMaxNameBytes;
    }
    aRecord.NameBytes = qmGetByte(aHeader, 12);
    const uint32_t field =
        aRecord.Flags & qmjfAfterChecksum ? qmJournalNameFieldWithChecksum : qmJournalNameField;
    // The field size depends on the flag, so a name length that would run into the checksum is
    // refused.
    return aRecord.NameBytes > 0 && aRecord.NameBytes <= field;
}

std::u16string qmJournalRecordName(uint8_t aFlags, std::string_view aBytes)
{
    return aFlags & qmjfUtf8Name ? Utf8ToUtf16(aBytes) : AnsiToUnicode(aBytes);
}

} // namespace qm
