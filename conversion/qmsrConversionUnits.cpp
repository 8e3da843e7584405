/*
 * Starts the conversion units one by one from a single table and stops them by walking the same
 * table backwards. A shared lifetime object stands between the public routines and the table, and
 * the walks run inside its callbacks. A start that fails partway is undone before the error
 * leaves.
 */
#include "conversion/qmsrConversionUnits.h"

#include "conversion/qmsdFieldMapper.h"
#include "conversion/qmsrBlobHandlerCaching.h"
#include "conversion/qmsdRecordMapperDescriptor.h"
#include "conversion/qmsdTableMapperDescriptor.h"
#include "conversion/qmsrFieldMapper.h"
#include "conversion/qmsrFieldMapperEngine.h"
#include "conversion/qmsrFieldMapperEngineAutoInc.h"
#include "conversion/qmsrRecordMapperEngine.h"
#include "conversion/qmseRefIntEngine.h"
#include "conversion/qmsrServerTableMapping.h"
#include "foundation/qmllLockedFuncs.h"
#include "server/qmsrEngineUnits.h"

#include <iterator>

namespace qm
{

namespace
{

struct TUnit
{
    void (*Start)();
    void (*Stop)();
};

// Order matters: a unit starts after the entries above it and stops before them.
constexpr TUnit kUnits[] = {
    {&qmStartEngineUnits, &qmStopEngineUnits},
    {&qmStartFieldMappers, &qmStopFieldMappers},
    {&qmStartBlobFieldMappers, &qmStopBlobFieldMappers},
    {&qmStartFieldMapperEngine, &qmStopFieldMapperEngine},
    {&qmStartFieldMapperEngineAutoInc, &qmStopFieldMapperEngineAutoInc},
    {&qmStartRecordMapperDescriptor, &qmStopRecordMapperDescriptor},
    {&qmStartTableMapperDescriptor, &qmStopTableMapperDescriptor},
    {&qmStartRecordMapperEngine, &qmStopRecordMapperEngine},
    {&qmStartRefIntEngines, &qmStopRefIntEngines},
    {&qmStartBlobHandlers, &qmStopBlobHandlers},
    {&qmStartServerTableMapping, &qmStopServerTableMapping},
};

// Stops the first aCount units, last one first: 3 stops entries 2, 1 and 0, and 0 stops nothing.
void StopFrom(size_t aCount)
{
    while (aCount > 0)
        kUnits[--aCount].Stop();
}

TqmUnitLifetime gUnit;

} // namespace

void qmStartConversionUnits()
{
    gUnit.Start(
        []
        {
            // Declared outside the try so the handler sees how far the loop came. The unit that
            // threw is not counted: a throw from entry 4 stops entries 3 to 0.
            size_t started = 0;
            try
            {
                for (; started < std::size(kUnits); ++started)
                    kUnits[started].Start();
            }
            catch (...)
            {
                StopFrom(started);
                throw;
            }
        });
}

void qmStopConversionUnits()
{
    gUnit.Stop([] { StopFrom(std::size(kUnits)); });
}

} // namespace qm
