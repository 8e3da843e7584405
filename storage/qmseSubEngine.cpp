/*
 * Keeps one list of engine families, made on the first registration and freed when it empties, and
 * resolves a class to its family by climbing its ancestors. Registering and finding run that climb
 * first, so a class outside every family throws before a registry is touched. The dictionary check
 * walks the list over a table and its nested tables, and the free functions below it resolve
 * files, dictionaries and block sizes for descriptors.
 */
#include "storage/qmseSubEngine.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFilesDescriptor.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "platform/Exceptions.h"
#include "storage/qmsrBufferManager.h"

#include <algorithm>

namespace qm
{

QM_CLASS_INFO(TqmBaseSubEngine, TqmBaseRegisterableEngine)

namespace
{

std::vector<TqmClass>* gFamilies = nullptr;

} // namespace

const TqmSubEngineFamilyInfo& TqmBaseSubEngine::FamilyOf(TqmClass aClass)
{
    // The nearest class with a registry decides. If its record is no family record, the climb
    // stops there and the assertion is raised, as it is for a nil class.
    for (TqmClass c = aClass; c; c = c->ClassParent())
        if (c->FamilyRegistry())
        {
            if (auto family = dynamic_cast<const TqmSubEngineFamilyInfo*>(c)) return *family;
            break;
        }
    throw EAssertionFailed(u"Class " + (aClass ? aClass->ClassName() : std::u16string(u"<nil>")) +
                           u" belongs to no sub-engine family");
}

void TqmBaseSubEngine::RegisterFamily(TqmClass aFamily)
{
    FamilyOf(aFamily);
    if (!gFamilies) gFamilies = new std::vector<TqmClass>;
    gFamilies->push_back(aFamily);
}

void TqmBaseSubEngine::UnregisterFamily(TqmClass aFamily)
{
    if (!gFamilies) return;
    // Runs backwards so that erasing an entry does not shift those still to be visited.
    for (size_t i = gFamilies->size(); i-- > 0;)
        if ((*gFamilies)[i] == aFamily) gFamilies->erase(gFamilies->begin() + static_cast<std::ptrdiff_t>(i));
    if (gFamilies->empty()) qmFreeSubEngineFamilies();
}

void TqmBaseSubEngine::ReleaseFamily(TqmClass aFamily)
{
    UnregisterFamily(aFamily);
    // The registry variable becomes nil in the same step, so releasing the family twice only
    // deletes nil.
    delete std::exchange(*GetList(aFamily), nullptr);
}

std::vector<TqmClass> TqmBaseSubEngine::Families()
{
    return gFamilies ? *gFamilies : std::vector<TqmClass>{};
}

void TqmBaseSubEngine::RegisterEngine(TqmClass aClass, std::u16string_view aName)
{
    FamilyOf(aClass);
    TqmRegistryOps::Register(aClass, aName);
}

void TqmBaseSubEngine::UnregisterEngine(TqmClass aClass)
{
    TqmRegistryOps::Unregister(aClass);
}

TqmClass TqmBaseSubEngine::FindEngineClass(TqmClass aFamily, std::u16string_view aName)
{
    FamilyOf(aFamily);
    return TqmRegistryOps::Find(aFamily, aName);
}

void TqmBaseSubEngine::CheckValidAll(TqmBaseTableDescriptor* aTable)
{
    if (!aTable) return;
    // Families() hands out a copy, so the loop stays valid even if the list changes during a
    // check.
    for (TqmClass family : Families())
        FamilyOf(family).CheckValidDictionary(aTable);
    if (TqmTablesDescriptor* tables = aTable->TablesDescriptor())
        for (int32_t i = 0; i < tables->TableCount(); ++i)
            CheckValidAll(tables->TableDescriptor(i));
}

TqmBlockAccess* qmSubEngineFile(const TqmBlockAccessList& aFiles, int32_t aFileNumber)
{
    // A nil entry counts as a missing file, like an index out of range.
    if (aFileNumber < 0 || size_t(aFileNumber) >= aFiles.size() || !aFiles[size_t(aFileNumber)])
        throw EqmBaseSubEngineException(qmInvalidDescriptorErrorCode, u"The table has no file number %d",
                                        {aFileNumber});
    return aFiles[size_t(aFileNumber)];
}

int32_t qmSubEngineTableVersion(const TqmBlockAccessList& aFiles)
{
    return qmSubEngineFile(aFiles, 0)->_File()->fiQumraVersion;
}

TqmDataDictionary* qmSubEngineDataDictionary(TqmDictionaryItem* aItem)
{
    if (!aItem) return nullptr;
    if (aItem->IsDataDictionary()) return dynamic_cast<TqmDataDictionary*>(aItem);
    // Stays nil when no parent is found, and the cast below passes nil through.
    TqmPersistent* parent = nullptr;
    aItem->FindParentOfType(TqmDataDictionary::StaticClass(), parent);
    return dynamic_cast<TqmDataDictionary*>(parent);
}

bool qmRaiseBlockSizeFor(TqmDataDictionary* aDictionary, TqmFileDescriptor* aFile, int64_t aNeed)
{
    // Tries the size codes in rising order and changes the file only on a hit, so a false result
    // leaves it untouched.
    for (int code = aFile->BlockSize(); code <= qmbs64k; ++code)
        if (int64_t(aDictionary->UsableBlockSize(TqmBlockSize(code))) >= aNeed)
        {
            if (code != aFile->BlockSize()) aFile->SetBlockSize(TqmBlockSize(code));
            return true;
        }
    return false;
}

void qmFreeSubEngineFamilies()
{
    delete std::exchange(gFamilies, nullptr);
}

} // namespace qm
