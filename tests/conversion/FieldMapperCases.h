#pragma once
// Table-driven value cases: a source field and value, a target field, and what best fit and checking
// store. Every case runs in best fit and in the three checking forms (dlaFail, dlaNull and no
// description), which must behave alike.

#include "FieldMapperTestSupport.h"

#include <initializer_list>
#include <string>

namespace qm::test
{

// What a mapping gives for one value: a result and the leading bytes of the target (unchecked when
// empty); or no mapping method at all.
struct Expect
{
    bool HasMethod = true;
    uint32_t Result = 0;
    Bytes Stored;
    // Bytes after Stored that must keep the marker, for routines that write less than the field.
    size_t UntouchedAfter = 0;
};

inline Expect Stores(Bytes aStored, size_t aUntouchedAfter = 0)
{
    return {true, 0, std::move(aStored), aUntouchedAfter};
}

inline Expect Refuses()
{
    return {true, qmFieldTransformationErrorCode, {}, 0};
}

// Refused, with what the routine leaves in the target (the empty string of a refused text).
inline Expect RefusesLeaving(Bytes aStored)
{
    return {true, qmFieldTransformationErrorCode, std::move(aStored), 0};
}

inline Expect NoValue()
{
    return {true, qmMappedNoValue, {}, 0};
}

inline Expect NoMethod()
{
    return {false, 0, {}, 0};
}

struct ValueCase
{
    std::string Name;
    FieldSpec Source;
    Bytes Value;
    FieldSpec Target;
    Expect BestFit;
    Expect Check;
};

inline void ExpectOutcome(const ValueCase& aCase, Mode aMode, const Expect& aExpect)
{
    SCOPED_TRACE(aCase.Name + " (" + ModeName(aMode) + ")");
    Mapping mapping(aCase.Source, aCase.Target, aMode);
    ASSERT_EQ(mapping.Assigned(), aExpect.HasMethod);
    if (!aExpect.HasMethod) return;
    const Outcome outcome = mapping.Run(aCase.Value);
    EXPECT_EQ(outcome.Result, aExpect.Result);
    if (!aExpect.Stored.empty())
    {
        ASSERT_GE(outcome.Target.size(), aExpect.Stored.size());
        EXPECT_EQ(Bytes(outcome.Target.begin(), outcome.Target.begin() + ptrdiff_t(aExpect.Stored.size())),
                  aExpect.Stored);
    }
    for (size_t i = 0; i < aExpect.UntouchedAfter; ++i)
        EXPECT_EQ(outcome.Target.at(aExpect.Stored.size() + i), kUntouched)
            << "byte " << aExpect.Stored.size() + i;
}

inline void RunCases(std::initializer_list<ValueCase> aCases)
{
    for (const ValueCase& c : aCases)
    {
        ExpectOutcome(c, Mode::BestFit, c.BestFit);
        for (Mode mode : {Mode::Check, Mode::NoDesc, Mode::NullAct})
            ExpectOutcome(c, mode, c.Check);
    }
}

// Values in their stored forms.
inline Bytes I8(int8_t v)
{
    return BytesOf(v);
}
inline Bytes I16(int16_t v)
{
    return BytesOf(v);
}
inline Bytes I32(int32_t v)
{
    return BytesOf(v);
}
inline Bytes I64(int64_t v)
{
    return BytesOf(v);
}
inline Bytes U8(uint8_t v)
{
    return BytesOf(v);
}
inline Bytes U16(uint16_t v)
{
    return BytesOf(v);
}
inline Bytes U32(uint32_t v)
{
    return BytesOf(v);
}
inline Bytes F32(float v)
{
    return BytesOf(v);
}
inline Bytes F64(double v)
{
    return BytesOf(v);
}
inline Bytes F80(long double v)
{
    return ExtendedBytesOf(v);
}
// A Currency (or BCD field) value from its count of ten-thousandths.
inline Bytes Cur(int64_t aTenThousandths)
{
    return BytesOf(aTenThousandths);
}
inline Bytes Bool(bool v)
{
    return U8(v ? 0xFF : 0x00);
}
inline Bytes Chr(char c)
{
    return U8(uint8_t(c));
}
inline Bytes WChr(char16_t c)
{
    return BytesOf(c);
}

} // namespace qm::test
