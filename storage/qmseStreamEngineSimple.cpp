/*
 * Stores each stream as a chain of blocks linked by block number, the first block's number being
 * the stream's number. A section of the file header holds two roots: the first block of the
 * dictionary stream and that of the map, itself a stream, which lists the other names with their
 * first blocks. Named operations take the header access, resolve the name through a root or the
 * map, work on the chain and, after a change, store the map or root again. A root of 0 means that
 * the stream does not exist.
 */
#include "storage/qmseStreamEngineSimple.h"

#include "dictionary/qmsdStorageDescriptors.h"
#include "foundation/qmllStreams.h"

#include "platform/CodePages.h"
#include "platform/StringList.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string_view>
#include <vector>

namespace qm
{

QM_CLASS_INFO_AS(TqmSimpleStreamEngine, TqmBaseStreamEngine::StaticClass(), TqmBaseStreamEngine::TClassInfo,
                 &TqmSimpleStreamEngine::Make)

namespace
{

constexpr uint32_t cErrBadBlockNumber = 15409;
constexpr uint32_t cErrNotAStreamBlock = 15421;
// Returned as a result code by the named stream methods, while the other three codes are raised as
// exceptions.
constexpr uint32_t cErrNotFound = 8712;
constexpr uint32_t cErrStreamTooLarge = 9986;

constexpr char cDefaultSectionName[] = "Stream";

bool IsDictionaryName(std::u16string_view aName)
{
    static constexpr char16_t cDict[] = u"DICT";
    if (aName.size() != 4) return false;
    // Folds ASCII letters only, so "dict" and "Dict" also reach the dictionary stream, whatever
    // the system's locale.
    for (size_t i = 0; i < 4; ++i)
    {
        char16_t c = aName[i];
        if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
        if (c != cDict[i]) return false;
    }
    return true;
}

std::unique_ptr<TStringList> NewMap()
{
    // Sorted, because LoadMap looks names up with Find, which needs a sorted list.
    return std::make_unique<TStringList>(dupError, true, false);
}

void* BlockAsObject(uint32_t aBlock)
{
    // The list's object slot carries the block number itself. It points at nothing and must never
    // be dereferenced or freed.
    return reinterpret_cast<void*>(uintptr_t(aBlock));
}

uint32_t ObjectAsBlock(void* aObject)
{
    return uint32_t(reinterpret_cast<uintptr_t>(aObject));
}

} // namespace

TqmSimpleStreamEngine::TqmSimpleStreamEngine(TqmBaseStreamDescriptor* aDescriptor, TqmBaseTransaction* aTrans,
                                             TqmBlockAccess* aDataFile)
    : TqmBaseStreamEngine(aDescriptor, aTrans, aDataFile)
{
    const std::string section = aDescriptor ? aDescriptor->HeaderSection() : std::string(cDefaultSectionName);
    // A transaction here means that the file is being set up: both roots are zeroed, so streams
    // already in the file would become unreachable. To open an existing file, pass nil.
    if (aTrans)
    {
        TqmHeaderAccessHolder header(bseDataFile->HeaderAccess(aTrans, true));
        seHeaderSection = header->RegisterHeaderSection(section, qmStreamHeaderSectionSize, true, false);
        qmPutCardinal(header->Header, seHeaderSection + qmshDictionary, 0);
        qmPutCardinal(header->Header, seHeaderSection + qmshMap, 0);
    }
    else
    {
        TqmHeaderAccessHolder header(bseDataFile->HeaderAccess(nullptr, false));
        seHeaderSection = header->RegisterHeaderSection(section, qmStreamHeaderSectionSize, false, false);
    }
}

TqmBaseStreamEngine* TqmSimpleStreamEngine::Make(TqmBaseStreamDescriptor* aDescriptor,
                                                 TqmBaseTransaction* aTrans, TqmBlockAccess* aDataFile)
{
    return qmNew<TqmSimpleStreamEngine>(aDescriptor, aTrans, aDataFile);
}

// ---------------------------------------------------------------------------------------------------
// Blocks

void TqmSimpleStreamEngine::RaiseInvalidBlock(TqmBlockNumber aBlockNumber)
{
    throw EqmseStreamEngineExcpetion(cErrNotAStreamBlock,
                                     u"Block just read from file is not a valid stream block [%s, block %d]",
                                     {bseDataFile->fiName(), int64_t(aBlockNumber)});
}

PqmBlock TqmSimpleStreamEngine::ReadStreamBlock(TqmBaseTransaction* aTrans, TqmBlockNumber aBlockNumber,
                                                bool aMarkDirty, TqmReleaseMethod& aReleaseMethod)
{
    // The number may come from a damaged link or map, so its range is checked before the block is
    // fetched.
    if (!bseDataFile->ValidBlock(aBlockNumber, aTrans))
        throw EqmseStreamEngineExcpetion(
            cErrBadBlockNumber, u"Block number is either < 0, or >= number of blocks in file [%s, block %d]",
            {bseDataFile->fiName(), int64_t(aBlockNumber)});
    PqmBlock block = bseDataFile->GetBlock(aTrans, aBlockNumber, bseID, aMarkDirty, aReleaseMethod);
    // The block must also carry its own number; a stream block that belongs elsewhere in the file
    // is refused too.
    if (qmBlockSignature(block) != qmSigStreamBlock || qmBlockNumberOf(block) != aBlockNumber)
    {
        // The caller's holder has not received the block when the exception leaves, so it must be
        // released here.
        aReleaseMethod.Release(block);
        RaiseInvalidBlock(aBlockNumber);
    }
    return block;
}

PqmBlock TqmSimpleStreamEngine::NewStreamBlock(TqmBaseTransaction* aTrans, TqmBaseFileHeaderAccess* aHeader,
                                               PqmBlock aPrevious, TqmReleaseMethod& aReleaseMethod)
{
    PqmBlock block = aHeader->GetNewBlock(aTrans, bseID, aReleaseMethod);
    const uint32_t usable = bseDataFile->fiBlockSizeBytes();
    // Clears the whole data area, so that bytes beyond the stream's end are zero and not remains
    // of earlier content.
    std::memset(block + qmsbData, 0, usable - qmsbData);
    qmPutCardinal(block, 0, qmSigStreamBlock);
    qmPutInt64(block, 8, 0);
    // A new block starts as the end of its chain; it gets a successor only when it is passed as
    // aPrevious for the next one.
    qmPutCardinal(block, qmsbNext, qmsbLastBlock);
    qmPutCardinal(block, qmsbKind, 0);
    qmPutCardinal(block, qmsbLength, 0);
    qmPutCardinal(block, qmsbFirstBlock, 0);
    // Writes into the previous block, which the caller must therefore still hold for writing.
    if (aPrevious) qmPutCardinal(aPrevious, qmsbNext, qmBlockNumberOf(block));
    return block;
}

void TqmSimpleStreamEngine::FreeStream(TqmBaseTransaction* aTrans, TqmBaseFileHeaderAccess* aHeader,
                                       uint32_t aStreamNr, bool aKeepFirst)
{
    // A chain that comes back to a block is damage, not an endless walk.
    std::set<TqmBlockNumber> seen{aStreamNr};
    uint32_t next;
    {
        TqmBlockHolder b;
        b.Block = ReadStreamBlock(aTrans, aStreamNr, true, b.Release);
        // The link is read before the block is deleted, as the block's content cannot be relied on
        // afterwards. For a chain 7, 9, 12 with aKeepFirst, blocks 9 and 12 are freed and 7 still
        // points at 9 until the caller resets its link.
        next = qmGetCardinal(b.Block, qmsbNext);
        if (!aKeepFirst) aHeader->DeleteBlock(aTrans, b.Block);
    }
    while (next != qmsbLastBlock)
    {
        if (!seen.insert(next).second) RaiseInvalidBlock(next);
        TqmBlockHolder b;
        b.Block = ReadStreamBlock(aTrans, next, true, b.Release);
        next = qmGetCardinal(b.Block, qmsbNext);
        aHeader->DeleteBlock(aTrans, b.Block);
    }
}

void TqmSimpleStreamEngine::WriteStreamPrim(TqmBaseTransaction* aTrans, TqmBaseFileHeaderAccess* aHeader,
                                            uint32_t& aStreamNr, TStream& aStream, bool aCreateNew,
                                            TqmBlockSignature aKind)
{
    const int64_t size = aStream.Size();
    // The length field has 32 bits. The check comes before any block is touched, so an oversized
    // stream leaves the old content in place.
    if (size < 0 || size > int64_t(0xFFFFFFFFu))
        throw EqmseStreamEngineExcpetion(cErrStreamTooLarge, u"A stream cannot hold %d bytes", {size});
    const uint32_t perBlock = bseDataFile->fiBlockSizeBytes() - qmsbData;
    uint32_t remaining = uint32_t(size);

    TqmBlockHolder current;
    if (aCreateNew)
    {
        current.Block = NewStreamBlock(aTrans, aHeader, nullptr, current.Release);
        aStreamNr = qmBlockNumberOf(current.Block);
        qmPutCardinal(current.Block, qmsbFirstBlock, aStreamNr);
    }
    else
    {
        // Only the first block survives a rewrite, which is what keeps the stream's number the
        // same.
        FreeStream(aTrans, aHeader, aStreamNr, true);
        current.Block = ReadStreamBlock(aTrans, aStreamNr, true, current.Release);
        // Cuts the link to the freed blocks. Otherwise a stream that now fits one block would
        // still lead into them, and the next FreeStream would delete them again.
        qmPutCardinal(current.Block, qmsbNext, qmsbLastBlock);
    }
    qmPutCardinal(current.Block, qmsbKind, aKind);
    // Only the first block holds the total length; in the following ones the field stays 0.
    qmPutCardinal(current.Block, qmsbLength, remaining);

    aStream.SetPosition(0);
    // An empty stream gives a part of 0 and keeps its one block with length 0, so it exists and
    // differs from a missing stream.
    uint32_t part = std::min(perBlock, remaining);
    if (part) aStream.ReadBuffer(current.Block + qmsbData, part);
    remaining -= part;
    // With 4000 data bytes per block, for example, a stream of 9000 bytes puts 4000 in the first
    // block, and this loop adds blocks of 4000 and 1000.
    while (remaining > 0)
    {
        TqmBlockHolder next;
        next.Block = NewStreamBlock(aTrans, aHeader, current.Block, next.Release);
        // The new block becomes the current one and the Reset below releases its predecessor,
        // whose link is already written. Block and release method are swapped together because
        // each method belongs to its own block.
        std::swap(current.Block, next.Block);
        std::swap(current.Release, next.Release);
        next.Reset();
        qmPutCardinal(current.Block, qmsbFirstBlock, aStreamNr);
        qmPutCardinal(current.Block, qmsbKind, aKind);
        part = std::min(perBlock, remaining);
        aStream.ReadBuffer(current.Block + qmsbData, part);
        remaining -= part;
    }
}

// ---------------------------------------------------------------------------------------------------
// Numbered streams

void TqmSimpleStreamEngine::DeleteStream(TqmBaseTransaction* aTrans, uint32_t aStreamNr)
{
    TqmHeaderAccessHolder header(bseDataFile->HeaderAccess(aTrans, true));
    FreeStream(aTrans, header.Access, aStreamNr, false);
}

void TqmSimpleStreamEngine::ReadStream(TqmBaseTransaction* aTrans, uint32_t aStreamNr, TStream& aStream)
{
    // The target's old content is dropped first; a longer old content would otherwise remain
    // behind the data read.
    aStream.SetSize(0);
    aStream.SetPosition(0);
    const uint32_t perBlock = bseDataFile->fiBlockSizeBytes() - qmsbData;
    std::set<TqmBlockNumber> seen;
    uint32_t remaining = 0;
    TqmBlockNumber number = aStreamNr;
    bool first = true;
    // The length decides when to stop, not the end mark. The body runs at least once because the
    // length is in the first block: 9000 bytes at 4000 per block leave 5000, then 1000, then 0.
    do
    {
        if (!seen.insert(number).second) RaiseInvalidBlock(number);
        TqmBlockHolder b;
        b.Block = ReadStreamBlock(aTrans, number, false, b.Release);
        if (first)
        {
            remaining = qmGetCardinal(b.Block, qmsbLength);
            first = false;
        }
        const uint32_t part = std::min(perBlock, remaining);
        if (part) aStream.WriteBuffer(b.Block + qmsbData, part);
        remaining -= part;
        number = qmGetCardinal(b.Block, qmsbNext);
    } while (remaining > 0);
    // Callers get the stream rewound; LoadMap reads from it directly and depends on this.
    aStream.SetPosition(0);
}

void TqmSimpleStreamEngine::WriteStream(TqmBaseTransaction* aTrans, uint32_t& aStreamNr, TStream& aStream,
                                        bool aCreateNew, TqmBlockSignature aStreamSig)
{
    TqmHeaderAccessHolder header(bseDataFile->HeaderAccess(aTrans, true));
    WriteStreamPrim(aTrans, header.Access, aStreamNr, aStream, aCreateNew, aStreamSig);
}

// ---------------------------------------------------------------------------------------------------
// The stream map

std::unique_ptr<TStringList> TqmSimpleStreamEngine::LoadMap(TqmBaseTransaction* aTrans,
                                                            TqmBaseFileHeaderAccess* aHeader)
{
    std::unique_ptr<TStringList> map = NewMap();
    const uint32_t mapNr = qmGetCardinal(aHeader->Header, seHeaderSection + qmshMap);
    // No map has been stored yet, which is the same as a map without names.
    if (mapNr == 0) return map;
    TqmMemoryStream stream;
    ReadStream(aTrans, mapNr, stream);
    const int64_t size = stream.Size();
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (size) stream.ReadBuffer(bytes.data(), size);
    // What the map says is checked before it is trusted: a damaged map is the map block's corruption.
    size_t at = 0;
    auto need = [&](size_t aCount)
    {
        // The position never passes the end, since each advance follows a check, so the
        // subtraction cannot wrap around. Adding the count to the position instead could overflow.
        if (bytes.size() - at < aCount) RaiseInvalidBlock(mapNr);
    };
    need(4);
    // The count is followed by the entries, each a length byte, the name and a 4-byte first block.
    // A map with the single name "LOG" takes 4 + 1 + 3 + 4 = 12 bytes.
    const uint32_t count = qmGetCardinal(bytes.data(), at);
    at += 4;
    for (uint32_t i = 0; i < count; ++i)
    {
        need(1);
        const uint8_t length = bytes[at++];
        // Covers the name and the block number after it in one check.
        need(size_t(length) + 4);
        std::u16string name =
            AnsiToUnicode(std::string_view(reinterpret_cast<const char*>(&bytes[at]), length));
        at += length;
        const uint32_t first = qmGetCardinal(bytes.data(), at);
        at += 4;
        int index;
        // Tested before adding, so that a repeated name is reported as damage to the map block and
        // not as the list's own duplicate error.
        if (map->Find(name, index)) RaiseInvalidBlock(mapNr);
        map->AddObject(name, BlockAsObject(first));
    }
    return map;
}

void TqmSimpleStreamEngine::StoreMap(TqmBaseTransaction* aTrans, TqmBaseFileHeaderAccess* aHeader,
                                     TStringList& aMap)
{
    uint32_t mapNr = qmGetCardinal(aHeader->Header, seHeaderSection + qmshMap);
    // Without names the map stream goes too, and the zero root makes LoadMap return an empty list
    // without reading a block.
    if (aMap.Count() == 0)
    {
        if (mapNr != 0) FreeStream(aTrans, aHeader, mapNr, false);
        qmPutCardinal(aHeader->Header, seHeaderSection + qmshMap, 0);
        return;
    }
    TqmMemoryStream stream;
    uint8_t word[4];
    qmPutCardinal(word, 0, uint32_t(aMap.Count()));
    stream.WriteBuffer(word, 4);
    for (int i = 0; i < aMap.Count(); ++i)
    {
        const std::string name = UnicodeToAnsi(aMap.Strings(i));
        // The length has to fit one byte, which relies on CheckStreamName having limited the name
        // before it entered the map.
        const uint8_t length = uint8_t(name.size());
        stream.WriteBuffer(&length, 1);
        if (length) stream.WriteBuffer(name.data(), length);
        qmPutCardinal(word, 0, ObjectAsBlock(aMap.Objects(i)));
        stream.WriteBuffer(word, 4);
    }
    // The first store creates the stream and receives its number in mapNr; later ones rewrite it
    // under the same number.
    WriteStreamPrim(aTrans, aHeader, mapNr, stream, mapNr == 0, qmStreamKindMap);
    qmPutCardinal(aHeader->Header, seHeaderSection + qmshMap, mapNr);
}

void TqmSimpleStreamEngine::CheckStreamName(const std::u16string& aName)
{
    // The map keeps a name as a length byte and the name in the system code page: a longer name
    // would be cut and an unrepresentable one altered, leaving its stream unreachable.
    const std::string ansi = UnicodeToAnsi(aName);
    // Counts encoded bytes, not characters: in a double-byte code page a short name can still be
    // too long.
    if (ansi.size() > qmStreamNameMaxBytes)
        throw EqmseStreamEngineExcpetion(
            qmStreamNameInvalidErrorCode,
            u"Invalid stream name \"%s\": longer than %d bytes in the system code page",
            {aName, int64_t(qmStreamNameMaxBytes)});
    // Converting back must give the same name; a character replaced by a substitute shows up as a
    // difference here.
    if (AnsiToUnicode(ansi) != aName)
        throw EqmseStreamEngineExcpetion(
            qmStreamNameInvalidErrorCode,
            u"Invalid stream name \"%s\": not representable in the system code page", {aName});
}

// ---------------------------------------------------------------------------------------------------
// Named streams

uint32_t TqmSimpleStreamEngine::GetNamedStreamList(TqmBaseTransaction* aTrans, TStrings& aStreams)
{
    TqmHeaderAccessHolder header(bseDataFile->HeaderAccess(aTrans, false));
    std::unique_ptr<TStringList> map = LoadMap(aTrans, header.Access);
    const bool hasDictionary = qmGetCardinal(header->Header, seHeaderSection + qmshDictionary) != 0;
    aStreams.BeginUpdate();
    try
    {
        aStreams.Clear();
        aStreams.Assign(*map);
        // The dictionary has its own root and is not in the map, so its name is added separately.
        if (hasDictionary) aStreams.Add(u"DICT");
    }
    catch (...)
    {
        // The update must be ended on the error path as well, or the caller's list would stay
        // locked in its update state.
        aStreams.EndUpdate();
        throw;
    }
    aStreams.EndUpdate();
    return 0;
}

uint32_t TqmSimpleStreamEngine::GetNamedStreamCount(TqmBaseTransaction* aTrans, uint32_t& aCount)
{
    TqmHeaderAccessHolder header(bseDataFile->HeaderAccess(aTrans, false));
    aCount = uint32_t(LoadMap(aTrans, header.Access)->Count());
    return 0;
}

uint32_t TqmSimpleStreamEngine::DeleteNamedStream(TqmBaseTransaction* aTrans, const std::u16string& aName)
{
    TqmHeaderAccessHolder header(bseDataFile->HeaderAccess(aTrans, true));
    if (IsDictionaryName(aName))
    {
        const uint32_t nr = qmGetCardinal(header->Header, seHeaderSection + qmshDictionary);
        if (nr == 0) return cErrNotFound;
        FreeStream(aTrans, header.Access, nr, false);
        qmPutCardinal(header->Header, seHeaderSection + qmshDictionary, 0);
        return 0;
    }
    std::unique_ptr<TStringList> map = LoadMap(aTrans, header.Access);
    const int index = map->IndexOf(aName);
    if (index < 0) return cErrNotFound;
    // The block number is taken from the entry, so the stream is freed before the entry is
    // deleted.
    FreeStream(aTrans, header.Access, ObjectAsBlock(map->Objects(index)), false);
    map->Delete(index);
    StoreMap(aTrans, header.Access, *map);
    return 0;
}

uint32_t TqmSimpleStreamEngine::ReadNamedStream(TqmBaseTransaction* aTrans, const std::u16string& aName,
                                                TStream& aStream)
{
    TqmHeaderAccessHolder header(bseDataFile->HeaderAccess(aTrans, false));
    uint32_t nr;
    if (IsDictionaryName(aName))
        nr = qmGetCardinal(header->Header, seHeaderSection + qmshDictionary);
    else
    {
        std::unique_ptr<TStringList> map = LoadMap(aTrans, header.Access);
        const int index = map->IndexOf(aName);
        // Both ways of finding nothing, a zero root and a name not in the map, end as 0 and share
        // the test below.
        nr = index < 0 ? 0 : ObjectAsBlock(map->Objects(index));
    }
    // Returns before ReadStream empties the target, so for a missing stream aStream keeps its
    // content.
    if (nr == 0) return cErrNotFound;
    ReadStream(aTrans, nr, aStream);
    return 0;
}

uint32_t TqmSimpleStreamEngine::WriteNamedStream(TqmBaseTransaction* aTrans, const std::u16string& aName,
                                                 TStream& aStream)
{
    const bool dictionary = IsDictionaryName(aName);
    // Raises before the header access is taken, and so before anything in the file changes.
    if (!dictionary) CheckStreamName(aName);
    TqmHeaderAccessHolder header(bseDataFile->HeaderAccess(aTrans, true));
    if (dictionary)
    {
        uint32_t nr = qmGetCardinal(header->Header, seHeaderSection + qmshDictionary);
        // A zero root creates the stream and nr receives its number; otherwise the chain is
        // rewritten and nr stays as it is.
        WriteStreamPrim(aTrans, header.Access, nr, aStream, nr == 0, qmStreamKindDictionary);
        qmPutCardinal(header->Header, seHeaderSection + qmshDictionary, nr);
        return 0;
    }
    std::unique_ptr<TStringList> map = LoadMap(aTrans, header.Access);
    const int index = map->IndexOf(aName);
    if (index >= 0)
    {
        uint32_t nr = ObjectAsBlock(map->Objects(index));
        // The number does not change, so the map entry remains right as it stands.
        WriteStreamPrim(aTrans, header.Access, nr, aStream, false, qmStreamKindUser);
    }
    else
    {
        uint32_t nr = 0;
        // The data is written first because the number to enter in the map is known only once the
        // first block exists.
        WriteStreamPrim(aTrans, header.Access, nr, aStream, true, qmStreamKindUser);
        map->AddObject(aName, BlockAsObject(nr));
    }
    StoreMap(aTrans, header.Access, *map);
    return 0;
}

void qmRegisterSimpleStreamEngine()
{
    // CreateEngine compares this name with the one recorded in a file, so files that record it
    // could not be opened if it were changed.
    TqmBaseSubEngine::RegisterEngine(TqmSimpleStreamEngine::StaticClass(), u"sy3fPpxucqv");
}

void qmUnregisterSimpleStreamEngine()
{
    TqmBaseSubEngine::UnregisterEngine(TqmSimpleStreamEngine::StaticClass());
}

} // namespace qm
