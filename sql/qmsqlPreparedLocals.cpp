#include "sql/qmsqlPreparedLocals.h"

#include "sql/qmsqlPSMParmDef.h"

namespace qm
{

namespace
{

constexpr const char16_t* cInternalLocals[] = {u"$SQL$NO_HASH_JOIN", u"$SQL$NO_MERGE_JOIN"};

} // namespace

TqmSqlPreparedLocals::TqmSqlPreparedLocals(const TStrings& aList) : fNames(dupIgnore)
{
    try
    {
        for (int i = 0; i < aList.Count(); ++i)
            fNames.AddObject(aList.Get(i), aList.Objects(i));
        for (const char16_t* name : cInternalLocals)
            if (fNames.IndexOf(name) < 0)
            {
                fInternal.push_back(nullptr);
                fInternal.back() = qmNew<TqmSqlParmDefInternal>(name, qmtBoolean, 0, 0, u"", 0, u"", 0,
                                                                pmInOut, dtNull, nullptr);
                fNames.AddObject(name, fInternal.back());
            }
    }
    catch (...)
    {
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
