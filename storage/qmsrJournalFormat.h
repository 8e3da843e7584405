#pragma once
// The transaction journal file format: what a commit writes before it touches a table block, and what
// recovery reads back. Little-endian throughout.
//
//   journal header (12 bytes)
//     0  "QMJH"
//     4  completion mark: 0xFFFFFFFF once the journal is whole, else 0
//     8  kind: 0 both images, 1 after-images, 2 before-images; plus 0x100 when the checksums are
//        CRC-32C (journals without it carry CRC-32)
//   records, each a 268-byte record header, then the name bytes when the name follows the header,
//   then the block image unless the record says that none follows
//     0  "QMJR"
//     4  block number
//     8  block size code
//     9  image kind: 0xFF before-image, 0x00 after-image, 0x02 sibling (a journal of the same commit
//        in another folder, named by the record)
//    10  flags (qmjf…)
//    12  name length in bytes, 0 when the name follows the header
//    13  the name (at most 255 bytes; 251 with an after checksum); when it follows the header,
//        13..16 hold its length instead
//   264  checksum of the image the commit writes into the file (with qmjfAfterChecksum)
//   end record (268 bytes, no image)
//     0  "QMJR"
//     4  number of records before it
//     9  0x01
//    12  the transaction's LSN (8 bytes)
//    20  checksum of every byte before this field
//
// A journal counts as complete only with the completion mark set and a matching end record, so a
// journal torn by a power cut is never taken for a finished one. Names are full paths. Journals
// written before qmjfUtf8Name hold them in the system code page, inside the record header.

#include "storage/qmsrTypes.h"

#include "foundation/qmllChecksum.h"
#include "foundation/qmllTypes.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm
{

inline constexpr TqmBlockSignature qmJournalHeaderSignature = qmMakeSignature("QMJH");
inline constexpr TqmBlockSignature qmJournalRecordSignature = qmMakeSignature("QMJR");
inline constexpr uint32_t qmJournalHeaderSize = 12;
inline constexpr uint32_t qmJournalRecordSize = 268;
inline constexpr uint32_t qmJournalComplete = 0xFFFFFFFFu;
// Image kinds (record offset 9).
inline constexpr uint8_t qmjiBeforeImage = 0xFF;
inline constexpr uint8_t qmjiAfterImage = 0x00;
inline constexpr uint8_t qmjiEnd = 0x01;
inline constexpr uint8_t qmjiSibling = 0x02;
// Record flags (record offset 10): no image follows (the before-image of a block new in its
// transaction, and the end record); the last four bytes of the name field hold the checksum of the
// image the commit writes, so recovery can tell a commit that reached its tables in whole.
inline constexpr uint8_t qmjfNoImage = 0x01;
inline constexpr uint8_t qmjfAfterChecksum = 0x02;
// The after checksum is of the bytes the file stores (enciphered tables included); journals without it
// checksummed the plain image, which an enciphered table never stores.
inline constexpr uint8_t qmjfStoredAfterChecksum = 0x04;
// The name is UTF-8, so every path is recorded as it is; without it, the system code page.
inline constexpr uint8_t qmjfUtf8Name = 0x08;
// The name follows the record header (it does not fit the name field).
inline constexpr uint8_t qmjfNameFollows = 0x10;
inline constexpr uint32_t qmJournalNameOffset = 13;
inline constexpr uint32_t qmJournalAfterChecksumOffset = 264;
// The longest name the field holds, with and without an after checksum.
inline constexpr uint32_t qmJournalNameField = 255;
inline constexpr uint32_t qmJournalNameFieldWithChecksum = qmJournalAfterChecksumOffset - qmJournalNameOffset;
// The longest name a record carries after its header.
inline constexpr uint32_t qmJournalMaxNameBytes = 32767;
// Journal kinds.
inline constexpr uint32_t qmjkBoth = 0;
inline constexpr uint32_t qmjkAfterImages = 1;
inline constexpr uint32_t qmjkBeforeImages = 2;
// The kind word's bits: the kind, and the checksum flag.
inline constexpr uint32_t qmjkKindMask = 0xFF;
inline constexpr uint32_t qmjkCrc32c = 0x100;
// The extension of journal files.
inline constexpr char16_t qmJournalExtension[] = u"n$2";

// The checksum a journal of this kind word carries.
inline uint32_t qmJournalChecksum(uint32_t aKindWord, uint32_t aCrc, const void* aData, size_t aSize)
{
    return aKindWord & qmjkCrc32c ? qmCrc32c(aCrc, aData, aSize) : qmCrc32(aCrc, aData, aSize);
}

// Builds a journal's bytes in memory.
class TqmJournalBuilder
{
  public:
    // A journal of aKind whose checksums are CRC-32C.
    explicit TqmJournalBuilder(uint32_t aKind);

    // A record; aImage nil writes none (flagged); aAfterImage, when given, is the bytes the commit
    // writes into the file, recorded by their checksum. A name that UTF-8 cannot carry unchanged (an
    // unpaired surrogate) or longer than qmJournalMaxNameBytes raises EqmBufferManagerException.
    void AddRecord(TqmBlockNumber aBlockNumber, TqmBlockSize aSize, uint8_t aImageKind,
                   const std::u16string& aFileName, const void* aImage, const void* aAfterImage = nullptr);
    // Names a journal of the same commit in another folder.
    void AddSibling(const std::u16string& aJournalName);
    // The records of another unfinished journal of the same kind, so that one journal covers both
    // commits (recovery then keeps or undoes them together).
    void AddRecords(const TqmJournalBuilder& aOther);
    // Room for aBytes more at once, so that a large journal is not copied as it grows.
    void Reserve(size_t aBytes) { jbData.reserve(jbData.size() + aBytes); }
    // The end record; the header gets the completion mark.
    void Finish(TqmLSN aLSN);
    const std::vector<uint8_t>& Data() const { return jbData; }
    uint32_t RecordCount() const { return jbRecords; }
    bool Empty() const { return jbRecords == 0; }

  private:
    // Appends a record header naming aName (and the name when it follows); returns its offset.
    size_t AppendRecord(const std::u16string& aName, bool aAfterChecksum);

    std::vector<uint8_t> jbData;
    uint32_t jbRecords = 0;
};

// A record header as read back: where its name is and what it says.
struct TqmJournalRecordHeader
{
    TqmBlockNumber BlockNumber = 0;
    uint8_t SizeCode = 0;
    uint8_t ImageKind = 0;
    uint8_t Flags = 0;
    // The name's stored bytes; they follow the header when NameFollows, else they are in it.
    uint32_t NameBytes = 0;
    bool NameFollows = false;
    uint32_t AfterChecksum = 0;
};
// Decodes a record header (not the end record); false when its name fields cannot be right.
bool qmReadJournalRecordHeader(const uint8_t* aHeader, TqmJournalRecordHeader& aRecord);
// A record's name from its stored bytes, as its flags say they are encoded.
std::u16string qmJournalRecordName(uint8_t aFlags, std::string_view aBytes);

} // namespace qm
