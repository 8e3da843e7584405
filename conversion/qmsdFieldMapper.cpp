#include "conversion/qmsdFieldMapper.h"

#include "conversion/qmsdFieldMapperRules.h"

#include <mutex>

namespace qm
{

namespace
{

// The targets of the number and character sources, and of the parsed texts.
constexpr TqmFieldTypes kNumberTargets{
    qmtBoolean,  qmtChar,      qmtWideChar,    qmtByte,       qmtWord16,     qmtWord32, qmtInt8,
    qmtInt16,    qmtInt32,     qmtInt64,       qmtAutoInc,    qmtSingle,     qmtDouble, qmtExtended,
    qmtCurrency, qmtByteArray, qmtShortString, qmtNullString, qmtWideString, qmtRecRev, qmtBCD};
constexpr TqmFieldTypes kParsedTargets{
    qmtBoolean, qmtChar,     qmtWideChar,  qmtByte,   qmtWord16, qmtWord32,   qmtInt8,     qmtInt16,
    qmtInt32,   qmtInt64,    qmtAutoInc,   qmtSingle, qmtDouble, qmtExtended, qmtCurrency, qmtDate,
    qmtTime,    qmtDateTime, qmtByteArray, qmtRecRev, qmtGuid,   qmtBCD};
constexpr TqmFieldTypes kDateTargets{qmtDate,        qmtTime,       qmtDateTime,  qmtByteArray,
                                     qmtShortString, qmtNullString, qmtWideString};
constexpr TqmFieldTypes kBytesTargets{qmtByteArray, qmtGuid, qmtShortString, qmtNullString, qmtWideString};

template <class C> TqmBaseFieldMapperClass ClassOf()
{
    return static_cast<TqmBaseFieldMapperClass>(C::StaticClass());
}

// One row of the pair table: every source type with every target type is served by the class.
struct TqmMapperPairs
{
    TqmFieldTypes Sources;
    TqmBaseFieldMapperClass (*Class)();
    TqmFieldTypes Targets;
};

TqmFieldTypes With(TqmFieldTypes aTypes, TqmFieldType aType)
{
    aTypes.Bits |= uint32_t(1) << aType;
    return aTypes;
}

const TqmMapperPairs kPairs[] = {
    {{qmtBoolean}, &ClassOf<TqmBooleanMapper>, kNumberTargets},
    {{qmtChar}, &ClassOf<TqmCharMapper>, kNumberTargets},
    {{qmtWideChar}, &ClassOf<TqmWideCharMapper>, kNumberTargets},
    {{qmtByte}, &ClassOf<TqmByte8Mapper>, kNumberTargets},
    {{qmtWord16}, &ClassOf<TqmWord16Mapper>, kNumberTargets},
    {{qmtWord32, qmtAutoInc, qmtRecRev}, &ClassOf<TqmWord32Mapper>, kNumberTargets},
    {{qmtInt8}, &ClassOf<TqmInt8Mapper>, kNumberTargets},
    {{qmtInt16}, &ClassOf<TqmInt16Mapper>, kNumberTargets},
    {{qmtInt32}, &ClassOf<TqmInt32Mapper>, kNumberTargets},
    {{qmtInt64}, &ClassOf<TqmInt64Mapper>, kNumberTargets},
    {{qmtSingle}, &ClassOf<TqmSingleMapper>, kNumberTargets},
    {{qmtDouble}, &ClassOf<TqmDoubleMapper>, With(kNumberTargets, qmtDateTime)},
    {{qmtExtended}, &ClassOf<TqmExtendedMapper>, kNumberTargets},
    {{qmtCurrency, qmtBCD}, &ClassOf<TqmCurrencyMapper>, kNumberTargets},
    {qmFmtBcdPartnerTypes, &ClassOf<TqmFmtBCDMapper>, {qmtFmtBCD}},
    {{qmtFmtBCD}, &ClassOf<TqmFmtBCDMapper>, With(qmFmtBcdPartnerTypes, qmtFmtBCD)},
    {{qmtDate}, &ClassOf<TqmDateMapper>, kDateTargets},
    {{qmtTime}, &ClassOf<TqmTimeMapper>, kDateTargets},
    {{qmtDateTime}, &ClassOf<TqmDateTimeMapper>, With(kDateTargets, qmtDouble)},
    {{qmtByteArray}, &ClassOf<TqmByteArrayMapper>, kBytesTargets},
    {{qmtGuid},
     &ClassOf<TqmGuidMapper>,
     {qmtGuid, qmtByteArray, qmtShortString, qmtNullString, qmtWideString}},
    {{qmtShortString}, &ClassOf<TqmShortStringToShortStringMapper>, {qmtShortString}},
    {{qmtShortString}, &ClassOf<TqmShortStringToNullStringMapper>, {qmtNullString}},
    {{qmtNullString}, &ClassOf<TqmNullStringToNullStringMapper>, {qmtNullString}},
    {{qmtNullString}, &ClassOf<TqmNullStringToShortStringMapper>, {qmtShortString}},
    {{qmtShortString, qmtNullString}, &ClassOf<TqmAnsiStringToWideStringMapper>, {qmtWideString}},
    {{qmtWideString}, &ClassOf<TqmWideStringToAnsiStringMapper>, {qmtShortString, qmtNullString}},
    {{qmtWideString}, &ClassOf<TqmWideStringToWideStringMapper>, {qmtWideString}},
    {{qmtShortString}, &ClassOf<TqmShortStringMapper>, kParsedTargets},
    {{qmtNullString}, &ClassOf<TqmNullStringMapper>, kParsedTargets},
    {{qmtWideString}, &ClassOf<TqmWideStringMapper>, kParsedTargets},
};

// Calls aCall(class, source type, target type) for every pair of the table.
template <class F> void ForEachPair(F&& aCall)
{
    for (const TqmMapperPairs& row : kPairs)
        for (int source = 0; source < qmFieldTypeCount; ++source)
            if (row.Sources.Contains(TqmFieldType(source)))
                for (int target = 0; target < qmFieldTypeCount; ++target)
                    if (row.Targets.Contains(TqmFieldType(target)))
                        aCall(row.Class(), TqmFieldType(source), TqmFieldType(target));
}

std::mutex gUnitLock;
int gUnitStarted = 0;

} // namespace

void qmStartFieldMappers()
{
    std::lock_guard lock(gUnitLock);
    if (gUnitStarted++ > 0) return;
    qmStartFieldMapperDescriptor();
    ForEachPair(qmRegisterFieldMapper);
}

void qmStopFieldMappers()
{
    std::lock_guard lock(gUnitLock);
    if (gUnitStarted == 0 || --gUnitStarted > 0) return;
    ForEachPair(qmUnregisterFieldMapper);
    qmStopFieldMapperDescriptor();
}

} // namespace qm
