#pragma once
// The stream engine "sy3fPpxucqv": streams as chains of stream blocks, named streams through a stream
// map. Little-endian throughout; U is the file's usable block size.
//
// Header section (8 bytes; named by the stream descriptor, "Stream" without one):
//   0 u32 first block of the "DICT" stream (0 = none), 4 u32 first block of the stream map (0 = none)
// Stream block "QMSH":
//   0 signature, 4 block number, 8 LSN (0 when formatted), 16 next block (0xFFFFFFFF = last),
//   20 kind ("DICT", "SMAP", "USER" or the caller's), 24 total length (first block; 0 in the others),
//   28 the stream's first block (its number), 32 .. U data
// A stream of n bytes takes max(1, ceil(n / (U - 32))) blocks. A rewritten first block keeps its earlier
// bytes after the new data; new blocks are zero-filled.
// Stream map (the "SMAP" stream): u32 entry count, then per entry in the order of a sorted
// case-insensitive string list: a length byte, the name in the system code page, u32 first block. The
// "DICT" stream is not in the map.
//
// Names: "DICT" in any letter case is the dictionary stream; others are looked up in the map without
// regard to case. A name the map cannot hold unchanged (longer than 255 bytes in the system code page,
// or not representable there) is refused with 10068 rather than stored cut or altered.

#include "storage/qmseStreamEngineBase.h"

#include <memory>

namespace qm
{

class TStringList;

QM_DECLARE_EXCEPTION(EqmseStreamEngineExcpetion, EqmStreamEngineException)

inline constexpr TqmBlockSignature qmSigStreamBlock = qmMakeSignature("QMSH");
inline constexpr TqmBlockSignature qmStreamKindDictionary = qmMakeSignature("DICT");
inline constexpr TqmBlockSignature qmStreamKindMap = qmMakeSignature("SMAP");
inline constexpr TqmBlockSignature qmStreamKindUser = qmMakeSignature("USER");

// Stream block layout.
inline constexpr size_t qmsbNext = 16;
inline constexpr size_t qmsbKind = 20;
inline constexpr size_t qmsbLength = 24;
inline constexpr size_t qmsbFirstBlock = 28;
inline constexpr size_t qmsbData = 32;
inline constexpr uint32_t qmsbLastBlock = 0xFFFFFFFFu;

// Header section layout.
inline constexpr uint8_t qmStreamHeaderSectionSize = 8;
inline constexpr size_t qmshDictionary = 0;
inline constexpr size_t qmshMap = 4;

inline constexpr uint32_t qmStreamNameInvalidErrorCode = 10068;
inline constexpr uint32_t qmStreamNameMaxBytes = 255;

class TqmSimpleStreamEngine : public TqmBaseStreamEngine
{
    QM_CLASS(TqmSimpleStreamEngine)

  public:
    // With a transaction (a new table) the header section is created and zeroed; without one it is
    // looked up.
    TqmSimpleStreamEngine(TqmBaseStreamDescriptor* aDescriptor, TqmBaseTransaction* aTrans,
                          TqmBlockAccess* aDataFile);
    static TqmBaseStreamEngine* Make(TqmBaseStreamDescriptor* aDescriptor, TqmBaseTransaction* aTrans,
                                     TqmBlockAccess* aDataFile);

    void DeleteStream(TqmBaseTransaction* aTrans, uint32_t aStreamNr) override;
    void ReadStream(TqmBaseTransaction* aTrans, uint32_t aStreamNr, TStream& aStream) override;
    void WriteStream(TqmBaseTransaction* aTrans, uint32_t& aStreamNr, TStream& aStream, bool aCreateNew,
                     TqmBlockSignature aStreamSig) override;
    uint32_t GetNamedStreamList(TqmBaseTransaction* aTrans, TStrings& aStreams) override;
    uint32_t GetNamedStreamCount(TqmBaseTransaction* aTrans, uint32_t& aCount) override;
    uint32_t DeleteNamedStream(TqmBaseTransaction* aTrans, const std::u16string& aName) override;
    uint32_t ReadNamedStream(TqmBaseTransaction* aTrans, const std::u16string& aName,
                             TStream& aStream) override;
    uint32_t WriteNamedStream(TqmBaseTransaction* aTrans, const std::u16string& aName,
                              TStream& aStream) override;

    // The offset of the engine's header section in the header block.
    uint16_t HeaderSection() const { return seHeaderSection; }

  private:
    PqmBlock ReadStreamBlock(TqmBaseTransaction* aTrans, TqmBlockNumber aBlockNumber, bool aMarkDirty,
                             TqmReleaseMethod& aReleaseMethod);
    [[noreturn]] void RaiseInvalidBlock(TqmBlockNumber aBlockNumber);
    // A formatted block, linked after aPrevious when one is given.
    PqmBlock NewStreamBlock(TqmBaseTransaction* aTrans, TqmBaseFileHeaderAccess* aHeader, PqmBlock aPrevious,
                            TqmReleaseMethod& aReleaseMethod);
    void FreeStream(TqmBaseTransaction* aTrans, TqmBaseFileHeaderAccess* aHeader, uint32_t aStreamNr,
                    bool aKeepFirst);
    void WriteStreamPrim(TqmBaseTransaction* aTrans, TqmBaseFileHeaderAccess* aHeader, uint32_t& aStreamNr,
                         TStream& aStream, bool aCreateNew, TqmBlockSignature aKind);
    std::unique_ptr<TStringList> LoadMap(TqmBaseTransaction* aTrans, TqmBaseFileHeaderAccess* aHeader);
    void StoreMap(TqmBaseTransaction* aTrans, TqmBaseFileHeaderAccess* aHeader, TStringList& aMap);
    void CheckStreamName(const std::u16string& aName);

    uint16_t seHeaderSection = 0;
};

// The engine under "sy3fPpxucqv" in the stream family (storage start and stop).
void qmRegisterSimpleStreamEngine();
void qmUnregisterSimpleStreamEngine();

} // namespace qm
