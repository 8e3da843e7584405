#pragma once
// The value mappers: one class per source family, each offering best-fit and checking routines for the
// targets the registry pairs it with. The unit's start fills the registry with every pair of field types
// that has a conversion (Boolean, integers, floats, Currency and BCD into the numbers, characters, texts
// and byte arrays; the date/time types among themselves and into text; texts into each other and parsed
// into values; GUIDs and byte arrays; formatted BCD to and from the numbers). Every pair has one class;
// pairs without one (Interval, Boolean to FmtBCD, integers to dates) have no conversion.
//
// The classes are used only through the registry (TqmBaseFieldMapper::CreateMapper); their routines and
// instances live in the family units qmsdFieldMapper<Family>.cpp.

#include "conversion/qmsdFieldMapperBase.h"

namespace qm
{

// The shape of every mapper class: its record and its ProvideMapper.
#define QM_DECLARE_FIELD_MAPPER(Name)                                                                        \
    class Name : public TqmBaseFieldMapper                                                                   \
    {                                                                                                        \
        QM_CLASS(Name)                                                                                       \
                                                                                                             \
      public:                                                                                                \
        static TqmBaseFieldMapper* ProvideMapper(const TqmMapperRequest& aRequest,                           \
                                                 TqmMappingMethod& aMapper);                                 \
    };

// Boolean and integer sources.
QM_DECLARE_FIELD_MAPPER(TqmBooleanMapper)
QM_DECLARE_FIELD_MAPPER(TqmByte8Mapper)
QM_DECLARE_FIELD_MAPPER(TqmWord16Mapper)
QM_DECLARE_FIELD_MAPPER(TqmWord32Mapper) // Word32, AutoInc and RecRev
QM_DECLARE_FIELD_MAPPER(TqmInt8Mapper)
QM_DECLARE_FIELD_MAPPER(TqmInt16Mapper)
QM_DECLARE_FIELD_MAPPER(TqmInt32Mapper)
QM_DECLARE_FIELD_MAPPER(TqmInt64Mapper)

// Float and fixed-point sources.
QM_DECLARE_FIELD_MAPPER(TqmSingleMapper)
QM_DECLARE_FIELD_MAPPER(TqmDoubleMapper)
QM_DECLARE_FIELD_MAPPER(TqmExtendedMapper)
QM_DECLARE_FIELD_MAPPER(TqmCurrencyMapper) // Currency and BCD

// Date and time sources.
QM_DECLARE_FIELD_MAPPER(TqmDateMapper)
QM_DECLARE_FIELD_MAPPER(TqmTimeMapper)
QM_DECLARE_FIELD_MAPPER(TqmDateTimeMapper)

// Text into text, and character sources.
QM_DECLARE_FIELD_MAPPER(TqmShortStringToShortStringMapper)
QM_DECLARE_FIELD_MAPPER(TqmShortStringToNullStringMapper)
QM_DECLARE_FIELD_MAPPER(TqmNullStringToNullStringMapper)
QM_DECLARE_FIELD_MAPPER(TqmNullStringToShortStringMapper)
QM_DECLARE_FIELD_MAPPER(TqmAnsiStringToWideStringMapper)
QM_DECLARE_FIELD_MAPPER(TqmWideStringToAnsiStringMapper)
QM_DECLARE_FIELD_MAPPER(TqmWideStringToWideStringMapper)
QM_DECLARE_FIELD_MAPPER(TqmCharMapper)
QM_DECLARE_FIELD_MAPPER(TqmWideCharMapper)

// Text parsed into values.
QM_DECLARE_FIELD_MAPPER(TqmShortStringMapper)
QM_DECLARE_FIELD_MAPPER(TqmNullStringMapper)
QM_DECLARE_FIELD_MAPPER(TqmWideStringMapper)

// GUIDs, byte arrays and formatted BCD.
QM_DECLARE_FIELD_MAPPER(TqmGuidMapper)
QM_DECLARE_FIELD_MAPPER(TqmByteArrayMapper)
QM_DECLARE_FIELD_MAPPER(TqmFmtBCDMapper)

#undef QM_DECLARE_FIELD_MAPPER

// The text-to-text mapper for a BLOB's contents into a ShortString, NullString or WideString field (nil
// and aMapper unassigned for another target): the request's source is the BLOB field, whose contents
// the method receives as zero-terminated text (UTF-16 for a wide memo, else 8-bit text in the field's
// code page) that counts as longer than any target. The instance is a NullString-to-NullString,
// NullString-to-ShortString, AnsiString-to-WideString, WideString-to-AnsiString or
// WideString-to-WideString mapper.
TqmBaseFieldMapper* qmCreateBlobTextMapper(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper);

// Start and stop of the value mappers, reference-counted: the first start registers the field mapping
// descriptor class and the 494 pairs of the value mappers; the last stop removes them again. Called from
// the engine's start-up (the engine is a static library, so nothing registers itself).
void qmStartFieldMappers();
void qmStopFieldMappers();

} // namespace qm
