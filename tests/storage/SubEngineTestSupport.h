/*
 * Sets up what an engine needs to run over a table: a dictionary, two table files and a block
 * access on each, gathered in the list that engines are created with. The files come from
 * StorageFixture, which also closes them, while this layer owns the dictionary and the accesses.
 * Since the accesses point at the files, they are freed first, both in teardown and in
 * ReopenFiles. The stub engine can be created like a real one but keeps no records.
 */
#pragma once
// A data dictionary next to two table files (the main file and a second one), with the table's files
// as the engines see them.

#include "StorageTestSupport.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdFilesDescriptor.h"
#include "dictionary/qmsdStorageDescriptors.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "storage/qmseRecordEngineBase.h"
#include "storage/qmseSubEngine.h"

#include <memory>
#include <string>

namespace qm::test
{

// A record engine that stores nothing: it stands in where a table needs some record engine registered.
class TqmStubRecordEngine : public TqmBaseRecordEngine
{
    QM_CLASS(TqmStubRecordEngine)

  public:
    using TqmBaseRecordEngine::TqmBaseRecordEngine;
    // The factory named in the class info below; the new engine belongs to the caller.
    static TqmBaseRecordEngine* Make(TqmBaseRecordDescriptor* aDescriptor, TqmBaseTransaction* aTrans,
                                     const TqmBlockAccessList& aFiles)
    {
        return qmNew<TqmStubRecordEngine>(aDescriptor, aTrans, aFiles);
    }
    // Lets a test look at the record buffer inherited from the base class.
    PqmByteArray Scratch() const { return TempRecBuf; }

    // The methods from here on leave their reference parameters untouched, so a caller sees the
    // values it passed in: a next reference set to 0 beforehand still reads as the end. The
    // callbacks are never called.
    void AddRecord(TqmBaseTransaction*, int64_t&, PqmByteArray) override {}
    void DeleteRecord(TqmBaseTransaction*, int64_t) override {}
    void ReadNextRecord(TqmBaseTransaction*, int64_t, int64_t&, PqmByteArray) override {}
    void ReadPrevRecord(TqmBaseTransaction*, int64_t, int64_t&, PqmByteArray) override {}
    void ReadRecord(TqmBaseTransaction*, int64_t, PqmByteArray) override {}
    void UpdateRecord(TqmBaseTransaction*, int64_t, PqmByteArray, PqmByteArray) override {}
    void GetRecordCount(TqmBaseTransaction*, uint32_t&) override {}
    void Iterate(TqmBaseTransaction*, int64_t&, PPqmByteArray, const TqmRecordIterator&, void*,
                 TqmBaseFilterEngine*) override
    {
    }
    void IterateBackward(TqmBaseTransaction*, int64_t&, PPqmByteArray, const TqmRecordIterator&, void*,
                         TqmBaseFilterEngine*) override
    {
    }
    uint32_t RecNoGet(TqmBaseTransaction*, int64_t, TqmBaseFilterEngine*, uint32_t&, bool) override
    {
        return 0;
    }
    uint32_t RecNoSet(TqmBaseTransaction*, uint32_t, int64_t&, TqmBaseFilterEngine*, bool) override
    {
        return 0;
    }
    int32_t GetRecoverID() override { return 0; }
    TqmRecordIteratorResult RecoverIterate(PqmBlock, TqmBlockNumber, PPqmByteArray, const TqmRecordIterator&,
                                           void*) override
    {
        return rirStop;
    }
    TqmRecordIteratorResult ReadRecordForIterate(TqmBaseTransaction*, int64_t, PPqmByteArray,
                                                 const TqmRecordIterator&, void*,
                                                 TqmBaseFilterEngine*) override
    {
        return rirStop;
    }
    void ReplaceAllRecords(TqmBaseTransaction*, const TqmGetRecordCallback&) override {}
};

// Hands over Make with the class, so code that knows only the class info can create the stub.
// Being inline, it can be included by several test sources.
inline QM_CLASS_INFO_AS(TqmStubRecordEngine, TqmBaseRecordEngine::StaticClass(),
                        TqmBaseRecordEngine::TClassInfo, &TqmStubRecordEngine::Make)

    struct FreeDictionary
{
    // The counterpart of the qmNew in SetUp.
    void operator()(TqmDataDictionary* aDictionary) const { qmFree(aDictionary); }
};

class SubEngineFixture : public StorageFixture
{
  protected:
    void SetUp() override
    {
        StorageFixture::SetUp();
        qmStartDataDictionary();
        fDict.reset(qmNew<TqmDataDictionary>());
        // Extension and block size match the second file created below, so the dictionary and the
        // files on disk agree.
        fDict->FilesDescriptor()->AddFile(u"blb", qmbs8k, u"blobs");
        // One block means the header alone: no pattern blocks are written, and engines find a
        // table without data.
        fMainFile = CreateTable(u"/db/orders.qm1", 1);
        fSecondFile = CreateTable(u"/db/orders.blb", 1, qmbs8k);
        fMain.reset(qmNew<TqmBlockAccess>(fMainFile, nullptr, u"orders", 0));
        // The second access is made on top of the first, so fMain has to outlive it.
        fSecond.reset(qmNew<TqmBlockAccess>(fSecondFile, fMain.get(), u"orders", 0));
        fFiles = {fMain.get(), fSecond.get()};
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse: the dictionary goes before its unit is stopped, and the
        // accesses before the base frees the files and the buffer manager.
        fDict.reset();
        fSecond.reset();
        fMain.reset();
        qmStopDataDictionary();
        StorageFixture::TearDown();
    }

    // As after a process restart: both files opened again with new accesses (each file its own root).
    void ReopenFiles()
    {
        fSecond.reset();
        fMain.reset();
        // Frees the files and the buffer manager with its cached blocks, so what is read
        // afterwards comes from the file system. The file pointers are stale from here until the
        // next two lines set them; fDict is kept.
        Restart();
        fMainFile = OpenTable(u"/db/orders.qm1");
        fSecondFile = OpenTable(u"/db/orders.blb");
        fMain.reset(qmNew<TqmBlockAccess>(fMainFile, nullptr, u"orders", 0));
        fSecond.reset(qmNew<TqmBlockAccess>(fSecondFile, nullptr, u"orders", 0));
        // The list held the freed accesses; it is refilled in the same order, main file first.
        fFiles = {fMain.get(), fSecond.get()};
    }

    std::unique_ptr<TqmDataDictionary, FreeDictionary> fDict;
    // Both files belong to StorageFixture; these are only shortcuts to them.
    TqmBaseFile* fMainFile = nullptr;
    TqmBaseFile* fSecondFile = nullptr;
    std::unique_ptr<TqmBlockAccess> fMain;
    std::unique_ptr<TqmBlockAccess> fSecond;
    // Hides the list of files of the same name in StorageFixture. The base methods still use their
    // own list, while tests and engines here see the accesses.
    TqmBlockAccessList fFiles;
};

} // namespace qm::test
