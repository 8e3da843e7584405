#pragma once
// Table files as the server makes and opens them: block 0 naming the stream engine, the dictionary
// units, the stream and auto-increment families with their engines (registered here unless the
// storage start already did), and a main block access per open file.

#include "StorageTestSupport.h"
#include "SubEngineTestSupport.h"

#include "dictionary/qmsdDataDictionary.h"
#include "storage/qmseAutoIncEngineSimple.h"
#include "storage/qmseStreamEngineSimple.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace qm::test
{

class TableFileFixture : public StorageFixture
{
  protected:
    void SetUp() override
    {
        StorageFixture::SetUp();
        qmStartDataDictionary();
        auto families = TqmBaseSubEngine::Families();
        auto registered = [&](TqmClass aFamily)
        { return std::find(families.begin(), families.end(), aFamily) != families.end(); };
        if (!registered(TqmBaseStreamEngine::StaticClass()))
        {
            qmRegisterStreamEngineFamily();
            fOwnStreamFamily = true;
        }
        if (!registered(TqmBaseAutoIncEngine::StaticClass()))
        {
            qmRegisterAutoIncEngineFamily();
            fOwnAutoIncFamily = true;
        }
        if (!TqmBaseSubEngine::FindEngineClass(TqmBaseStreamEngine::StaticClass(), u"sy3fPpxucqv"))
        {
            qmRegisterSimpleStreamEngine();
            fOwnStreamEngine = true;
        }
        if (!TqmBaseSubEngine::FindEngineClass(TqmBaseAutoIncEngine::StaticClass(), u"sy3fPpxucqv"))
        {
            qmRegisterSimpleAutoIncEngine();
            fOwnAutoIncEngine = true;
        }
        // A dictionary's check needs a record engine under the name new dictionaries carry.
        if (!TqmBaseSubEngine::FindEngineClass(TqmBaseRecordEngine::StaticClass(), u"sy3fPpxucqv"))
        {
            TqmBaseSubEngine::RegisterEngine(TqmStubRecordEngine::StaticClass(), u"sy3fPpxucqv");
            fOwnRecordEngine = true;
        }
    }

    void TearDown() override
    {
        fAccess.reset();
        if (fOwnRecordEngine) TqmBaseSubEngine::UnregisterEngine(TqmStubRecordEngine::StaticClass());
        if (fOwnAutoIncEngine) qmUnregisterSimpleAutoIncEngine();
        if (fOwnStreamEngine) qmUnregisterSimpleStreamEngine();
        if (fOwnAutoIncFamily) qmUnregisterAutoIncEngineFamily();
        if (fOwnStreamFamily) qmUnregisterStreamEngineFamily();
        qmStopDataDictionary();
        StorageFixture::TearDown();
    }

    // A new file with block 0 in aSignature's format naming aStreamEngine; its main access in fAccess.
    // Block 0 is formatted in aTrans when given, else committed at once.
    TqmBaseFile* NewTableFile(const std::u16string& aName, TqmBaseTransaction* aTrans = nullptr,
                              const std::u16string& aStreamEngine = u"sy3fPpxucqv",
                              TqmBlockSize aSize = qmbs4k)
    {
        TqmBaseFile* file = TqmBaseFile::Alloc(true, aName, fBm);
        fFiles.push_back(file);
        file->fiBlockSize = aSize;
        file->fiStreamEngineName = aStreamEngine;
        file->fiQumraVersion = qmEngineVersion;
        file->OpenFile(omReadWrite, smShareRead, false, true);
        if (aTrans)
            file->AddHeader(aTrans, {}, qmSignatureV2);
        else
        {
            TestTransaction trans(fBm);
            file->AddHeader(&trans, {}, qmSignatureV2);
            trans.Commit();
            EXPECT_TRUE(trans.LastFlushOk);
        }
        fFile = file;
        fAccess.reset(qmNew<TqmBlockAccess>(file, nullptr, BaseNameOf(aName), 0));
        return file;
    }

    // Every file closed as after a restart, then aName opened again with a new main access.
    TqmBaseFile* ReopenTableFile(const std::u16string& aName)
    {
        fAccess.reset();
        Restart();
        fFile = OpenTable(aName);
        fAccess.reset(qmNew<TqmBlockAccess>(fFile, nullptr, BaseNameOf(aName), 0));
        return fFile;
    }

    static std::u16string BaseNameOf(const std::u16string& aName)
    {
        size_t slash = aName.rfind(u'/');
        std::u16string base = slash == std::u16string::npos ? aName : aName.substr(slash + 1);
        size_t dot = base.rfind(u'.');
        return dot == std::u16string::npos ? base : base.substr(0, dot);
    }

    std::vector<TqmBlockAccess*> Files() const { return {fAccess.get()}; }

    using FreeObject = test::FreeObject;
    template <class T> using Owned = test::Owned<T>;

    TqmBaseFile* fFile = nullptr;
    std::unique_ptr<TqmBlockAccess, FreeObject> fAccess;

  private:
    bool fOwnStreamFamily = false;
    bool fOwnAutoIncFamily = false;
    bool fOwnStreamEngine = false;
    bool fOwnAutoIncEngine = false;
    bool fOwnRecordEngine = false;
};

} // namespace qm::test
