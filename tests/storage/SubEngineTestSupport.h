#pragma once
// A data dictionary next to two table files (the main file and a second one), with the table's files
// as the engines see them.

#include "StorageTestSupport.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdFilesDescriptor.h"
#include "dictionary/qmsdStorageDescriptors.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "storage/qmseSubEngine.h"

#include <memory>
#include <string>

namespace qm::test {

struct FreeDictionary
{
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
        fDict->FilesDescriptor()->AddFile(u"blb", qmbs8k, u"blobs");
        fMainFile = CreateTable(u"/db/orders.qm1", 1);
        fSecondFile = CreateTable(u"/db/orders.blb", 1, qmbs8k);
        fMain.reset(qmNew<TqmBlockAccess>(fMainFile, nullptr, u"orders", 0));
        fSecond.reset(qmNew<TqmBlockAccess>(fSecondFile, fMain.get(), u"orders", 0));
        fFiles = {fMain.get(), fSecond.get()};
    }
    void TearDown() override
    {
        fDict.reset();
        fSecond.reset();
        fMain.reset();
        qmStopDataDictionary();
        StorageFixture::TearDown();
    }

    std::unique_ptr<TqmDataDictionary, FreeDictionary> fDict;
    TqmBaseFile* fMainFile = nullptr;
    TqmBaseFile* fSecondFile = nullptr;
    std::unique_ptr<TqmBlockAccess> fMain;
    std::unique_ptr<TqmBlockAccess> fSecond;
    TqmBlockAccessList fFiles;
};

} // namespace qm::test
