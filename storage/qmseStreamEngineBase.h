#pragma once
// Stream engines: the byte streams a table file keeps besides its records, indexes and BLOBs, either
// numbered (each with a four-character kind) or named ("DICT" holds the table's data dictionary). The
// stream engine of a file is chosen by the name recorded in the file's block 0, not by the dictionary:
// it is needed to read the dictionary in the first place.

#include "storage/qmsrBufferManager.h"
#include "storage/qmseSubEngine.h"

#include <string>

namespace qm
{

class TqmBaseStreamDescriptor;
class TqmBaseTableDescriptor;
class TqmDataDictionary;
class TStream;
class TStrings;

QM_DECLARE_EXCEPTION(EqmStreamEngineException, EqmBaseSubEngineException)

class TqmBaseStreamEngine : public TqmBaseSubEngine
{
    QM_CLASS(TqmBaseStreamEngine)

  public:
    using TCreate = TqmBaseStreamEngine* (*)(TqmBaseStreamDescriptor* aDescriptor, TqmBaseTransaction* aTrans,
                                             TqmBlockAccess* aDataFile);
    // A class's own check of a stream descriptor (none: its nearest ancestor's, in the end the family's).
    using TValidate = void (*)(TqmBaseStreamDescriptor* aDescriptor);
    using TClassInfo = TqmSubEngineClassInfo<TCreate, TValidate>;

    // aDescriptor may be nil (a file opened before its dictionary is read): the engine's ID is then 0
    // until Initialize. The table version is the one recorded in the file.
    TqmBaseStreamEngine(TqmBaseStreamDescriptor* aDescriptor, TqmBaseTransaction* aTrans,
                        TqmBlockAccess* aDataFile);

    TqmBlockAccess* DataFile() const { return bseDataFile; }

    // Nil: nothing. Else the engine named by the descriptor must be registered (unknown: 15503) and
    // accept the descriptor.
    static void CheckValidFromDescriptor(TqmBaseStreamDescriptor* aDescriptor);
    // The engine registered under the stream engine name recorded in the open file (whatever the
    // descriptor names); unknown: EqmStreamEngineException 15503. The caller owns the engine.
    static TqmBaseStreamEngine* CreateEngine(TqmBaseStreamDescriptor* aDescriptor, TqmBlockAccess* aDataFile,
                                             TqmBaseTransaction* aTrans);
    static TqmBaseStreamEngine* CreateEngine(TqmDataDictionary* aDictionary, TqmBlockAccess* aDataFile,
                                             TqmBaseTransaction* aTrans);
    // The stream family's check of a table: only a whole dictionary has a stream descriptor.
    static void CheckValidDictionary(TqmBaseTableDescriptor* aTable);
    // The family's own check of a descriptor: none.
    static void ValidateDescriptor(TqmBaseStreamDescriptor*) {}

    // Takes the descriptor's ID once the dictionary is known.
    virtual void Initialize(TqmBaseStreamDescriptor* aDescriptor);
    void Initialize(TqmDataDictionary* aDictionary);

    // Numbered streams; a stream's number stays the same when it is rewritten. Failures raise.
    virtual void DeleteStream(TqmBaseTransaction* aTrans, uint32_t aStreamNr) = 0;
    virtual void ReadStream(TqmBaseTransaction* aTrans, uint32_t aStreamNr, TStream& aStream) = 0;
    // aCreateNew: a new stream, whose number is returned in aStreamNr; else stream aStreamNr is
    // rewritten.
    virtual void WriteStream(TqmBaseTransaction* aTrans, uint32_t& aStreamNr, TStream& aStream,
                             bool aCreateNew, TqmBlockSignature aStreamSig) = 0;
    // Named streams; the results are engine result codes (0, or 8712 for a missing stream).
    virtual uint32_t GetNamedStreamList(TqmBaseTransaction* aTrans, TStrings& aStreams) = 0;
    virtual uint32_t GetNamedStreamCount(TqmBaseTransaction* aTrans, uint32_t& aCount) = 0;
    virtual uint32_t DeleteNamedStream(TqmBaseTransaction* aTrans, const std::u16string& aName) = 0;
    virtual uint32_t ReadNamedStream(TqmBaseTransaction* aTrans, const std::u16string& aName,
                                     TStream& aStream) = 0;
    virtual uint32_t WriteNamedStream(TqmBaseTransaction* aTrans, const std::u16string& aName,
                                      TStream& aStream) = 0;
    // The transaction's changes were rolled back; nothing is cached here.
    virtual void Rollback(TqmBaseTransaction*) {}

  protected:
    TqmBlockAccess* bseDataFile;
};

// The stream family (storage start and stop; the family is registered before any other).
void qmRegisterStreamEngineFamily();
void qmUnregisterStreamEngineFamily();

} // namespace qm
