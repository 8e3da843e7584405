#include "storage/qmseAutoIncEngineBase.h"

#include "dictionary/qmsdStorageDescriptors.h"
#include "dictionary/qmsdTableDescriptor.h"

#include <utility>

namespace qm {

namespace {

TStringList* gAutoIncEngines = nullptr;

constexpr uint32_t cErrInvalidFileNumber = 9999;

TqmBlockAccess* FileOf(TqmBaseAutoIncDescriptor* aDescriptor, const std::vector<TqmBlockAccess*>& aFiles)
{
    const int32_t number = aDescriptor ? aDescriptor->FileNumber() : 0;
    // The number comes from the file's dictionary: checked, not trusted.
    if (number < 0 || size_t(number) >= aFiles.size() || !aFiles[size_t(number)])
        throw EqmBaseAutoIncEngineException(cErrInvalidFileNumber);
    return aFiles[size_t(number)];
}

const TqmAutoIncEngineClassInfo& EngineClass(const std::u16string& aName)
{
    TqmClass family = TqmBaseAutoIncEngine::StaticClass();
    TqmClass found = TqmBaseSubEngine::EngineClassOrRaise<EqmBaseAutoIncEngineException>(family, aName);
    auto info = dynamic_cast<const TqmAutoIncEngineClassInfo*>(found);
    // A class without a constructor (an abstract one) cannot serve a table.
    if (!info || !info->Create)
        throw EqmBaseAutoIncEngineException(qmUnknownEngineErrorCode, qmUnknownEngineMessage,
                                            {TqmBaseSubEngine::FamilyOf(family).FamilyWord(), aName});
    return *info;
}

} // namespace

QM_CLASS_INFO_AS(TqmBaseAutoIncEngine, TqmBaseSubEngine::StaticClass(), TqmSubEngineFamilyInfo, &gAutoIncEngines,
                 u"autoinc", &TqmBaseAutoIncEngine::CheckValidDictionary)

TqmBaseAutoIncEngine::TqmBaseAutoIncEngine(TqmBaseAutoIncDescriptor* aDescriptor, TqmBaseTransaction*,
                                           const std::vector<TqmBlockAccess*>& aFiles)
    : TqmBaseSubEngine(aDescriptor ? aDescriptor->ID() : 0,
                       !aFiles.empty() && aFiles[0] ? aFiles[0]->_File()->fiQumraVersion : 0),
      baieDataFile(FileOf(aDescriptor, aFiles))
{
}

void TqmBaseAutoIncEngine::CheckValidFromDescriptor(TqmBaseAutoIncDescriptor* aDescriptor)
{
    if (!aDescriptor)
        return;
    const TqmAutoIncEngineClassInfo& info = EngineClass(aDescriptor->AutoIncEngine());
    if (info.ValidateDescriptor)
        info.ValidateDescriptor(aDescriptor);
}

TqmBaseAutoIncEngine* TqmBaseAutoIncEngine::CreateEngine(TqmBaseAutoIncDescriptor* aDescriptor,
                                                         const std::vector<TqmBlockAccess*>& aFiles,
                                                         TqmBaseTransaction* aTrans)
{
    if (!aDescriptor)
        return nullptr;
    return EngineClass(aDescriptor->AutoIncEngine()).Create(aDescriptor, aTrans, aFiles);
}

TqmBaseAutoIncEngine* TqmBaseAutoIncEngine::CreateEngine(TqmBaseTableDescriptor* aTable,
                                                         const std::vector<TqmBlockAccess*>& aFiles,
                                                         TqmBaseTransaction* aTrans)
{
    return CreateEngine(aTable ? aTable->AutoIncDescriptor() : nullptr, aFiles, aTrans);
}

void TqmBaseAutoIncEngine::CheckValidDictionary(TqmBaseTableDescriptor* aTable)
{
    if (aTable)
        CheckValidFromDescriptor(aTable->AutoIncDescriptor());
}

void qmRegisterAutoIncEngineFamily()
{
    TqmBaseSubEngine::RegisterFamily(TqmBaseAutoIncEngine::StaticClass());
}

void qmUnregisterAutoIncEngineFamily()
{
    TqmBaseSubEngine::ReleaseFamily(TqmBaseAutoIncEngine::StaticClass());
}

} // namespace qm
