/*
 * Hands out auto-increment numbers from one 32-bit counter in the data file's header. The
 * constructor finds the counter's section and, for a new table, fills it; the other methods then
 * read or write at that place. No copy of the counter is held in memory, so each call goes through
 * the header with the caller's transaction. Initial value and step are fixed at construction.
 */
#include "storage/qmseAutoIncEngineSimple.h"

#include "dictionary/qmsdStorageDescriptors.h"

namespace qm
{

QM_CLASS_INFO_AS(TqmSimpleAutoIncEngine, TqmBaseAutoIncEngine::StaticClass(),
                 TqmBaseAutoIncEngine::TClassInfo, &TqmSimpleAutoIncEngine::Make)

TqmSimpleAutoIncEngine::TqmSimpleAutoIncEngine(TqmBaseAutoIncDescriptor* aDescriptor,
                                               TqmBaseTransaction* aTrans,
                                               const std::vector<TqmBlockAccess*>& aFiles)
    : TqmBaseAutoIncEngine(aDescriptor, aTrans, aFiles)
{
    // The cast also gives null for a null descriptor, which leaves the defaults of 1 and 1.
    if (auto advanced = dynamic_cast<TqmAdvAutoIncDescriptor*>(aDescriptor))
    {
        aieInitialValue = advanced->InitialValue();
        aieStep = advanced->Step();
    }
    // A step of 0 would hand out one value forever.
    if (aieStep == 0) aieStep = 1;
    const std::string section = aDescriptor ? aDescriptor->HeaderSection() : std::string();
    if (aTrans)
    {
        TqmHeaderAccessHolder header(baieDataFile->HeaderAccess(aTrans, true));
        aieHeaderSection = header->RegisterHeaderSection(section, qmAutoIncHeaderSectionSize, true, false);
        // Unsigned wrap is intended: initial value 1 and step 1 store 0, while 5 and 10 store
        // 4294967291.
        qmPutCardinal(header->Header, aieHeaderSection, aieInitialValue - aieStep);
    }
    else
    {
        TqmHeaderAccessHolder header(baieDataFile->HeaderAccess(nullptr, false));
        // Nothing is written here, so opening an existing table keeps its counter.
        aieHeaderSection = header->RegisterHeaderSection(section, qmAutoIncHeaderSectionSize, false, false);
    }
}

TqmBaseAutoIncEngine* TqmSimpleAutoIncEngine::Make(TqmBaseAutoIncDescriptor* aDescriptor,
                                                   TqmBaseTransaction* aTrans,
                                                   const std::vector<TqmBlockAccess*>& aFiles)
{
    return qmNew<TqmSimpleAutoIncEngine>(aDescriptor, aTrans, aFiles);
}

uint32_t TqmSimpleAutoIncEngine::NextAutoIncValue(TqmBaseTransaction* aTrans)
{
    TqmHeaderAccessHolder header(baieDataFile->HeaderAccess(aTrans, true));
    const uint32_t last = qmGetCardinal(header->Header, aieHeaderSection);
    uint32_t next;
    // The sum is taken in 64 bits because a 32-bit one would wrap and never exceed the limit.
    if (uint64_t(last) + aieStep > 0xFFFFFFFFu)
    {
        // The fresh counter of a table whose initial value is below its step.
        if (last != uint32_t(aieInitialValue - aieStep))
            throw EqmseAutoIncEngineException(qmAutoIncExhaustedErrorCode,
                                              u"Maximum AutoInc value has been reached");
        // With 5 and 10 the stored 4294967291 plus 10 passes the limit, yet the first value is 5.
        next = aieInitialValue;
    }
    else
    {
        // With initial value 3 and step 4 a fresh counter is 4294967295, which the series 3, 7, 11
        // would also reach; the check below stops at 4294967291.
        next = last + aieStep;
        // Stored, this value would read as a fresh counter and the next call would start over at the
        // initial value, handing out values twice: it counts as past the end.
        if (aieInitialValue < aieStep && next == uint32_t(aieInitialValue - aieStep))
            throw EqmseAutoIncEngineException(qmAutoIncExhaustedErrorCode,
                                              u"Maximum AutoInc value has been reached");
    }
    // Both exceptions leave before this store, so a failed call keeps the last value.
    qmPutCardinal(header->Header, aieHeaderSection, next);
    return next;
}

uint32_t TqmSimpleAutoIncEngine::ReadAutoIncValue(TqmBaseTransaction* aTrans)
{
    TqmHeaderAccessHolder header(baieDataFile->HeaderAccess(aTrans, false));
    // Before the first NextAutoIncValue this is the fresh counter, 0 with the defaults.
    return qmGetCardinal(header->Header, aieHeaderSection);
}

void TqmSimpleAutoIncEngine::SetAutoIncValue(TqmBaseTransaction* aTrans, uint32_t aValue)
{
    TqmHeaderAccessHolder header(baieDataFile->HeaderAccess(aTrans, true));
    // The next value handed out is one step further: 100 with step 10 gives 110.
    qmPutCardinal(header->Header, aieHeaderSection, aValue);
}

void qmRegisterSimpleAutoIncEngine()
{
    TqmBaseSubEngine::RegisterEngine(TqmSimpleAutoIncEngine::StaticClass(), u"sy3fPpxucqv");
}

void qmUnregisterSimpleAutoIncEngine()
{
    TqmBaseSubEngine::UnregisterEngine(TqmSimpleAutoIncEngine::StaticClass());
}

} // namespace qm
