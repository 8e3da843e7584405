/*
 * Declares which mapper class converts which source type into which target type, as one table of
 * rows, and puts that table into the registry or takes it out again. Each row stands for the full
 * product of its source and target sets, so the sets above the table decide which conversions
 * exist. The start and stop functions share one lifetime object and walk the same table, which
 * keeps what is removed equal to what was added.
 */
#include "conversion/qmsdFieldMapper.h"

#include "conversion/qmsdFieldMapperRules.h"
#include "foundation/qmllLockedFuncs.h"

namespace qm
{

namespace
{

// The targets of the number and character sources, and of the parsed texts.
constexpr TqmFieldTypes kNumberTargets{
    qmtBoolean,  qmtChar,      qmtWideChar,    qmtByte,       qmtWord16,     qmtWord32, qmtInt8,
    qmtInt16,    qmtInt32,     qmtInt64,       qmtAutoInc,    qmtSingle,     qmtDouble, qmtExtended,
    qmtCurrency, qmtByteArray, qmtShortString, qmtNullString, qmtWideString, qmtRecRev, qmtBCD};
// The three text types are left out because the text-to-text rows of the table serve them with
// classes of their own.
constexpr TqmFieldTypes kParsedTargets{
    qmtBoolean, qmtChar,     qmtWideChar,  qmtByte,   qmtWord16, qmtWord32,   qmtInt8,     qmtInt16,
    qmtInt32,   qmtInt64,    qmtAutoInc,   qmtSingle, qmtDouble, qmtExtended, qmtCurrency, qmtDate,
    qmtTime,    qmtDateTime, qmtByteArray, qmtRecRev, qmtGuid,   qmtBCD};
constexpr TqmFieldTypes kDateTargets{qmtDate,        qmtTime,       qmtDateTime,  qmtByteArray,
                                     qmtShortString, qmtNullString, qmtWideString};
constexpr TqmFieldTypes kBytesTargets{qmtByteArray, qmtGuid, qmtShortString, qmtNullString, qmtWideString};

// Takes the set by value, so the shared constant a row starts from stays unchanged.
TqmFieldTypes With(TqmFieldTypes aTypes, TqmFieldType aType)
{
    // The type's ordinal is its bit number: a type of value 5 sets 0x20. The 31 field types fit
    // the 32 bits.
    aTypes.Bits |= uint32_t(1) << aType;
    return aTypes;
}

// A source type may stand in several rows as long as their target sets stay apart. If two rows
// covered the same pair, the lower one would be asked first, because lookups begin with the last
// registration. The Word32 row shows the product: 3 sources with 21 targets make 63 registrations.
// Double and DateTime each extend their set by the other, so they convert both ways, while Date
// and Time have no way to Double.
const TqmFieldMapperPairs kPairs[] = {
    {{qmtBoolean}, &qmFieldMapperClassOf<TqmBooleanMapper>, kNumberTargets},
    {{qmtChar}, &qmFieldMapperClassOf<TqmCharMapper>, kNumberTargets},
    {{qmtWideChar}, &qmFieldMapperClassOf<TqmWideCharMapper>, kNumberTargets},
    {{qmtByte}, &qmFieldMapperClassOf<TqmByte8Mapper>, kNumberTargets},
    {{qmtWord16}, &qmFieldMapperClassOf<TqmWord16Mapper>, kNumberTargets},
    {{qmtWord32, qmtAutoInc, qmtRecRev}, &qmFieldMapperClassOf<TqmWord32Mapper>, kNumberTargets},
    {{qmtInt8}, &qmFieldMapperClassOf<TqmInt8Mapper>, kNumberTargets},
    {{qmtInt16}, &qmFieldMapperClassOf<TqmInt16Mapper>, kNumberTargets},
    {{qmtInt32}, &qmFieldMapperClassOf<TqmInt32Mapper>, kNumberTargets},
    {{qmtInt64}, &qmFieldMapperClassOf<TqmInt64Mapper>, kNumberTargets},
    {{qmtSingle}, &qmFieldMapperClassOf<TqmSingleMapper>, kNumberTargets},
    {{qmtDouble}, &qmFieldMapperClassOf<TqmDoubleMapper>, With(kNumberTargets, qmtDateTime)},
    {{qmtExtended}, &qmFieldMapperClassOf<TqmExtendedMapper>, kNumberTargets},
    {{qmtCurrency, qmtBCD}, &qmFieldMapperClassOf<TqmCurrencyMapper>, kNumberTargets},
    {qmFmtBcdPartnerTypes, &qmFieldMapperClassOf<TqmFmtBCDMapper>, {qmtFmtBCD}},
    {{qmtFmtBCD}, &qmFieldMapperClassOf<TqmFmtBCDMapper>, With(qmFmtBcdPartnerTypes, qmtFmtBCD)},
    {{qmtDate}, &qmFieldMapperClassOf<TqmDateMapper>, kDateTargets},
    {{qmtTime}, &qmFieldMapperClassOf<TqmTimeMapper>, kDateTargets},
    {{qmtDateTime}, &qmFieldMapperClassOf<TqmDateTimeMapper>, With(kDateTargets, qmtDouble)},
    {{qmtByteArray}, &qmFieldMapperClassOf<TqmByteArrayMapper>, kBytesTargets},
    {{qmtGuid},
     &qmFieldMapperClassOf<TqmGuidMapper>,
     {qmtGuid, qmtByteArray, qmtShortString, qmtNullString, qmtWideString}},
    {{qmtShortString}, &qmFieldMapperClassOf<TqmShortStringToShortStringMapper>, {qmtShortString}},
    {{qmtShortString}, &qmFieldMapperClassOf<TqmShortStringToNullStringMapper>, {qmtNullString}},
    {{qmtNullString}, &qmFieldMapperClassOf<TqmNullStringToNullStringMapper>, {qmtNullString}},
    {{qmtNullString}, &qmFieldMapperClassOf<TqmNullStringToShortStringMapper>, {qmtShortString}},
    {{qmtShortString, qmtNullString},
     &qmFieldMapperClassOf<TqmAnsiStringToWideStringMapper>,
     {qmtWideString}},
    {{qmtWideString},
     &qmFieldMapperClassOf<TqmWideStringToAnsiStringMapper>,
     {qmtShortString, qmtNullString}},
    {{qmtWideString}, &qmFieldMapperClassOf<TqmWideStringToWideStringMapper>, {qmtWideString}},
    {{qmtShortString}, &qmFieldMapperClassOf<TqmShortStringMapper>, kParsedTargets},
    {{qmtNullString}, &qmFieldMapperClassOf<TqmNullStringMapper>, kParsedTargets},
    {{qmtWideString}, &qmFieldMapperClassOf<TqmWideStringMapper>, kParsedTargets},
};

TqmUnitLifetime gUnit;

} // namespace

void qmStartFieldMappers()
{
    gUnit.Start(
        []
        {
            qmStartFieldMapperDescriptor();
            qmRegisterFieldMapperPairs(kPairs, true);
        });
}

void qmStopFieldMappers()
{
    gUnit.Stop(
        []
        {
            // Undoes the start in reverse order. Removal goes by class, so other classes
            // registered for the same pairs stay in place.
            qmRegisterFieldMapperPairs(kPairs, false);
            qmStopFieldMapperDescriptor();
        });
}

} // namespace qm
