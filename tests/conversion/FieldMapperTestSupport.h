#pragma once
// What the field mapper tests share: loose field descriptors of any type (with a locale and code page
// when asked), a mapping created for two of them in best fit, checking or without a description, and
// a run of it over the bytes of one value into a target pre-filled with a marker byte, so that bytes a
// routine leaves alone stay visible.

#include "dictionary/qmsdDictionaryTestSupport.h"

#include "conversion/qmsdFieldMapper.h"
#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "foundation/qmllMemoryManager.h"
#include "foundation/qmllStreams.h"
#include "foundation/qmllUtils.h"
#include "foundation/qmllWideString.h"
#include "platform/Extended.h"
#include "platform/WideStrings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::test
{

inline constexpr uint8_t kUntouched = 0xCC;

// Starts the value mappers for every test of the program.
class FieldMapperEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override { qmStartFieldMappers(); }
    void TearDown() override { qmStopFieldMappers(); }
};

inline ::testing::Environment* const gFieldMapperEnvironment =
    ::testing::AddGlobalTestEnvironment(new FieldMapperEnvironment);

template <class T> Owned<T> Own(T* aObject)
{
    return Owned<T>(aObject, [](T* p) { qmFree(p); });
}

// A field outside any table. A locale gives the field its code page (aCodePage overrides the locale's).
struct FieldSpec
{
    TqmFieldType Type;
    int32_t Units = 0;
    int32_t DecPl = 0;
    uint32_t Locale = 0;   // 0: no locale
    uint16_t CodePage = 0; // an override storage code page (needs a locale)
};

inline Owned<TqmFieldDescriptor> MakeField(const FieldSpec& aSpec)
{
    auto field =
        Own(qmNew<TqmFieldDescriptor>(nullptr, u"F", u"", aSpec.Type, aSpec.Units, aSpec.DecPl, false));
    if (aSpec.Locale != 0 || aSpec.CodePage != 0)
    {
        TqmLocaleDescriptor* locale = field->AddLocaleDescriptor();
        locale->SetLocale(aSpec.Locale != 0 ? aSpec.Locale : 1041);
        if (aSpec.CodePage != 0) locale->SetOverrideStorageCodepage(aSpec.CodePage);
    }
    return field;
}

enum class Mode
{
    BestFit,
    Check,   // a description with dlaFail
    NoDesc,  // no description at all
    NullAct, // a description with dlaNull
};

inline const char* ModeName(Mode aMode)
{
    switch (aMode)
    {
    case Mode::BestFit:
        return "best fit";
    case Mode::Check:
        return "checking";
    case Mode::NoDesc:
        return "no description";
    default:
        return "dlaNull";
    }
}

// The outcome of one value through a mapping.
struct Outcome
{
    uint32_t Result = 0;
    Bytes Target;
};

// A mapping between two fields, created as the engine creates it.
class Mapping
{
  public:
    Mapping(const FieldSpec& aSource, const FieldSpec& aTarget, Mode aMode)
        : fSource(MakeField(aSource)), fTarget(MakeField(aTarget)),
          fInstance(Own<TqmBaseFieldMapper>(nullptr))
    {
        std::optional<TqmDataLossAction> action;
        if (aMode == Mode::BestFit) action = dlaBestFit;
        if (aMode == Mode::Check) action = dlaFail;
        if (aMode == Mode::NullAct) action = dlaNull;
        TqmFieldMapperDescriptor* desc = nullptr;
        if (action) desc = qmNew<TqmFieldMapperDescriptor>(u"S", u"T", *action);
        fDesc = Own(desc);
        fInstance = Own(TqmBaseFieldMapper::CreateMapper(fSource.get(), nullptr, fTarget.get(), nullptr,
                                                         fDesc.get(), fMethod));
    }

    bool Assigned() const { return fMethod.Assigned(); }
    const TqmBaseFieldMapper* Instance() const { return fInstance.get(); }
    const TqmMappingMethod& Method() const { return fMethod; }
    TqmFieldDescriptor* Source() const { return fSource.get(); }
    TqmFieldDescriptor* Target() const { return fTarget.get(); }

    // The source bytes padded to the source field's length; the target pre-filled with kUntouched, or
    // with aTargetBefore.
    Outcome Run(const Bytes& aSource, const Bytes& aTargetBefore = {}) const
    {
        Bytes source = aSource;
        if (source.size() < size_t(fSource->Length())) source.resize(size_t(fSource->Length()), 0);
        Outcome outcome;
        outcome.Target = aTargetBefore;
        outcome.Target.resize(size_t(std::max<int32_t>(fTarget->Length(), int32_t(aTargetBefore.size()))),
                              kUntouched);
        outcome.Result = fMethod(source.data(), outcome.Target.data());
        return outcome;
    }

  private:
    Owned<TqmFieldDescriptor> fSource;
    Owned<TqmFieldDescriptor> fTarget;
    Owned<TqmFieldMapperDescriptor> fDesc{nullptr, [](TqmFieldMapperDescriptor*) {}};
    Owned<TqmBaseFieldMapper> fInstance;
    TqmMappingMethod fMethod;
};

// A run under a converter that refuses every conversion: the message of the error it raised (empty
// when none) and the outcome when it raised none.
struct RefusedConversion
{
    std::u16string Message;
    test::Outcome Result;
};

inline RefusedConversion RunRefusingConverter(const Mapping& aMapping, const Bytes& aSource)
{
    static const TqmCodePageConverter kRefusing = {
        [](uint32_t, const char*, int, char16_t*, int) { return 0; },
        [](uint32_t, const char16_t*, int, char*, int) { return 0; },
    };
    const TqmCodePageConverter* previous = qmExchangeCodePageConverter(&kRefusing);
    RefusedConversion run;
    try
    {
        run.Result = aMapping.Run(aSource);
    }
    catch (const EqmBaseException& e)
    {
        run.Message = e.Message();
    }
    qmExchangeCodePageConverter(previous);
    return run;
}

// ---------------------------------------------------------------------------------------------------
// Descriptor streams

// A descriptor in its stream form, written at the engine's own version.
template <class T> Bytes Streamed(T& aDescriptor)
{
    return Encode([&](TqmWriter& aWriter) { aDescriptor.WriteToWriter(aWriter, qmEngineVersion); });
}

// A descriptor read back by its family's CreateFromReader.
template <class T> Owned<T> ReadBack(const Bytes& aBytes)
{
    T* read = nullptr;
    Decode(aBytes, [&](TqmReader& aReader) { read = T::CreateFromReader(aReader); });
    return Own(read);
}

// ---------------------------------------------------------------------------------------------------
// Values as bytes

template <class T> Bytes BytesOf(const T& aValue)
{
    Bytes bytes(sizeof(T));
    std::memcpy(bytes.data(), &aValue, sizeof(T));
    return bytes;
}

inline Bytes ExtendedBytesOf(long double aValue)
{
    const ExtendedBytes e = ToExtended(aValue);
    return Bytes(e.begin(), e.end());
}

template <class T> T ValueOf(const Bytes& aBytes)
{
    T value{};
    std::memcpy(&value, aBytes.data(), sizeof(T));
    return value;
}

// A ShortString: its length byte, then the bytes.
inline Bytes ShortStringOf(std::string_view aText)
{
    Bytes bytes(aText.size() + 1);
    bytes[0] = uint8_t(aText.size());
    std::copy(aText.begin(), aText.end(), bytes.begin() + 1);
    return bytes;
}

inline Bytes NullStringOf(std::string_view aText)
{
    Bytes bytes(aText.begin(), aText.end());
    bytes.push_back(0);
    return bytes;
}

inline Bytes WideStringOf(std::u16string_view aText)
{
    Bytes bytes(aText.size() * 2 + 2, 0);
    std::memcpy(bytes.data(), aText.data(), aText.size() * 2);
    return bytes;
}

// The stored text of a string field's bytes.
inline std::string ShortStringIn(const Bytes& aBytes)
{
    return std::string(reinterpret_cast<const char*>(aBytes.data()) + 1, aBytes[0]);
}

inline std::string NullStringIn(const Bytes& aBytes)
{
    return std::string(reinterpret_cast<const char*>(aBytes.data()),
                       strnlen(reinterpret_cast<const char*>(aBytes.data()), aBytes.size()));
}

inline std::u16string WideStringIn(const Bytes& aBytes)
{
    std::u16string text;
    for (size_t i = 0; i + 1 < aBytes.size(); i += 2)
    {
        char16_t unit;
        std::memcpy(&unit, aBytes.data() + i, 2);
        if (unit == 0) break;
        text += unit;
    }
    return text;
}

// The text a string target holds, whatever its form, as UTF-8 (wide text converted).
inline std::string TextIn(TqmFieldType aType, const Bytes& aBytes)
{
    switch (aType)
    {
    case qmtShortString:
        return ShortStringIn(aBytes);
    case qmtNullString:
        return NullStringIn(aBytes);
    default:
        return Utf16ToUtf8(WideStringIn(aBytes));
    }
}

} // namespace qm::test
