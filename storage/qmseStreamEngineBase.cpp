/*
 * Selects, checks and creates the stream engine of a table file. Checking goes by the engine name
 * in the descriptor, creation by the name recorded in the file, so an engine can be made before
 * any dictionary exists and given its descriptor's ID later through Initialize. The dictionary
 * overloads reduce to the descriptor ones, passing nil when there is no dictionary.
 */
#include "storage/qmseStreamEngineBase.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdStorageDescriptors.h"

namespace qm
{

namespace
{

TStringList* gStreamEngines = nullptr;

} // namespace

QM_CLASS_INFO_AS(TqmBaseStreamEngine, TqmBaseSubEngine::StaticClass(), TqmSubEngineFamilyInfo,
                 &gStreamEngines, u"stream", &TqmBaseStreamEngine::CheckValidDictionary)

TqmBaseStreamEngine::TqmBaseStreamEngine(TqmBaseStreamDescriptor* aDescriptor, TqmBaseTransaction*,
                                         TqmBlockAccess* aDataFile)
    : TqmBaseSubEngine(aDescriptor ? aDescriptor->ID() : 0,
                       aDataFile ? aDataFile->_File()->fiQumraVersion : 0),
      bseDataFile(aDataFile)
{
    // The initialisers above tolerate a nil file, so that this check is reached and raises instead
    // of a nil being dereferenced.
    if (!aDataFile) throw EAssertionFailed(u"A stream engine needs a data file");
}

void TqmBaseStreamEngine::CheckValidFromDescriptor(TqmBaseStreamDescriptor* aDescriptor)
{
    if (!aDescriptor) return;
    CheckValidByName<TClassInfo, EqmStreamEngineException>(
        StaticClass(), aDescriptor->StreamEngine(), &TqmBaseStreamEngine::ValidateDescriptor, aDescriptor);
}

TqmBaseStreamEngine* TqmBaseStreamEngine::CreateEngine(TqmBaseStreamDescriptor* aDescriptor,
                                                       TqmBlockAccess* aDataFile, TqmBaseTransaction* aTrans)
{
    // Has to come before the lookup, which reads the engine name through the file.
    if (!aDataFile) throw EAssertionFailed(u"A stream engine needs a data file");
    const TClassInfo& info = EngineInfoOrRaise<TClassInfo, EqmStreamEngineException>(
        StaticClass(), aDataFile->_File()->fiStreamEngineName);
    return info.Create(aDescriptor, aTrans, aDataFile);
}

TqmBaseStreamEngine* TqmBaseStreamEngine::CreateEngine(TqmDataDictionary* aDictionary,
                                                       TqmBlockAccess* aDataFile, TqmBaseTransaction* aTrans)
{
    return CreateEngine(aDictionary ? aDictionary->StreamDescriptor() : nullptr, aDataFile, aTrans);
}

void TqmBaseStreamEngine::CheckValidDictionary(TqmBaseTableDescriptor* aTable)
{
    // Nested tables have no stream descriptor of their own.
    if (auto dictionary = dynamic_cast<TqmDataDictionary*>(aTable))
        CheckValidFromDescriptor(dictionary->StreamDescriptor());
}

void TqmBaseStreamEngine::Initialize(TqmBaseStreamDescriptor* aDescriptor)
{
    // A nil descriptor sets the ID back to 0, the same value the constructor gives without one.
    bseID = aDescriptor ? aDescriptor->ID() : 0;
}

void TqmBaseStreamEngine::Initialize(TqmDataDictionary* aDictionary)
{
    Initialize(aDictionary ? aDictionary->StreamDescriptor() : nullptr);
}

void qmRegisterStreamEngineFamily()
{
    TqmBaseSubEngine::RegisterFamily(TqmBaseStreamEngine::StaticClass());
}

void qmUnregisterStreamEngineFamily()
{
    TqmBaseSubEngine::ReleaseFamily(TqmBaseStreamEngine::StaticClass());
}

} // namespace qm
