/*
 * Copies the given names with their definition objects, then adds a Boolean definition for each
 * internal switch the names lack. Only the added definitions are freed here, by the destructor or
 * by the failing constructor.
 */
#include "sql/qmsqlPreparedLocals.h"

#include "sql/qmsqlPSMParmDef.h"

#include <atomic>

namespace qm
{

namespace
{

constexpr const char16_t* cInternalLocals[] = {u"$SQL$NO_HASH_JOIN", u"$SQL$NO_MERGE_JOIN"};

std::atomic<uint64_t> gSerial{0};

} // namespace

TqmSqlPreparedLocals::TqmSqlPreparedLocals(const TStrings& aList)
    : fNames(dupIgnore), fSerial(gSerial.fetch_add(1, std::memory_order_relaxed) + 1)
{
    try
    {
        for (int i = 0; i < aList.Count(); ++i)
            fNames.AddObject(aList.Get(i), aList.Objects(i));
        for (const char16_t* name : cInternalLocals)
            if (fNames.IndexOf(name) < 0)
            {
                // The slot comes first: if qmNew throws, the clean-up meets a nil, and a failing
                // push_back has no definition to leak.
                fInternal.push_back(nullptr);
                fInternal.back() = qmNew<TqmSqlParmDefInternal>(name, qmtBoolean, 0, 0, u"", 0, u"", 0,
                                                                pmInOut, dtNull, nullptr);
                fNames.AddObject(name, fInternal.back());
            }
    }
    catch (...)
    {
        // The destructor does not run for an object whose constructor throws.
        for (TqmSqlParmDefInternal*& internal : fInternal)
            qmFreeAndNil(internal);
        throw;
    }
}

TqmSqlPreparedLocals::~TqmSqlPreparedLocals()
{
    for (TqmSqlParmDefInternal*& internal : fInternal)
        qmFreeAndNil(internal);
}

} // namespace qm
