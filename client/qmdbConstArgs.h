#pragma once
// The arguments of the one-call statement helpers: a tagged value per argument, as an open array of
// the platform would carry it, and their filling into a parameter list. The input parameters
// (unknown, input, input/output kinds) take the arguments in order; output and result parameters are
// skipped. By kind, an argument is stored as:
//
//   integer, Boolean, 8-bit text (system code page), float, currency   the typed setter
//   wide text                                                          ftWideString, the text
//   64-bit integer                                                     ftLargeint, the number
//   variant                                                            unassigned clears, else the value
//   nil pointer                                                        the parameter is left alone
//   parameter or field object                                          the parameter's Assign
//   any other pointer or object, wide character, class, interface      "Invalid value for param '%s'"

#include "platform/Variant.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qm
{

class TField;
class TParam;
class TParams;

inline constexpr char16_t SqmInvalidParamValue[] = u"Invalid value for param '%s'";
inline constexpr char16_t SqmUnnamedParam[] = u"<UnnamedParam:%d>";

using TqmDynVariantArray = std::vector<Variant>;

// A currency argument in ten-thousandths.
struct TqmCurrencyArg
{
    int64_t TenThousandths;
};

struct TqmConstArg
{
    enum TKind : uint8_t
    {
        cakInteger,
        cakBoolean,
        cakAnsiString,
        cakFloat,
        cakCurrency,
        cakPointer,
        cakParam,
        cakField,
        cakObject,
        cakWideString,
        cakInt64,
        cakVariant,
        cakWideChar,
        cakClass,
        cakInterface,
    };

    TqmConstArg(int32_t aValue) : Kind(cakInteger), Integer(aValue) {}
    TqmConstArg(bool aValue) : Kind(cakBoolean), Integer(aValue) {}
    TqmConstArg(char aValue) : Kind(cakAnsiString), Text8(1, aValue) {}
    TqmConstArg(const char* aValue) : Kind(cakAnsiString), Text8(aValue ? aValue : "") {}
    TqmConstArg(std::string aValue) : Kind(cakAnsiString), Text8(std::move(aValue)) {}
    TqmConstArg(double aValue) : Kind(cakFloat), Float(aValue) {}
    TqmConstArg(long double aValue) : Kind(cakFloat), Float(double(aValue)) {}
    TqmConstArg(TqmCurrencyArg aValue) : Kind(cakCurrency), Integer(aValue.TenThousandths) {}
    TqmConstArg(std::nullptr_t) : Kind(cakPointer), Pointer(nullptr) {}
    TqmConstArg(const void* aValue) : Kind(cakPointer), Pointer(aValue) {}
    TqmConstArg(const TParam* aValue) : Kind(cakParam), Pointer(aValue) {}
    TqmConstArg(const TField* aValue) : Kind(cakField), Pointer(aValue) {}
    TqmConstArg(const char16_t* aValue) : Kind(cakWideString), Text16(aValue ? aValue : u"") {}
    TqmConstArg(std::u16string aValue) : Kind(cakWideString), Text16(std::move(aValue)) {}
    TqmConstArg(int64_t aValue) : Kind(cakInt64), Integer(aValue) {}
    TqmConstArg(Variant aValue) : Kind(cakVariant), Value(std::move(aValue)) {}
    TqmConstArg(char16_t aValue) : Kind(cakWideChar), Integer(aValue) {}
    // Kinds that no parameter takes: another object, a class reference, an interface.
    static TqmConstArg Other(TKind aKind, const void* aPointer = nullptr)
    {
        TqmConstArg arg(aPointer);
        arg.Kind = aKind;
        return arg;
    }

    TKind Kind;
    int64_t Integer = 0;
    double Float = 0;
    const void* Pointer = nullptr;
    std::string Text8;
    std::u16string Text16;
    Variant Value;
};

// Fills the input parameters from aArgs in order; an empty array changes nothing, more arguments than
// input parameters raise the platform's list-index error.
void FillParamsFromArray(TParams& aParams, std::span<const TqmConstArg> aArgs);
// The values of the output, input/output and result parameters, in order.
void CollectOutputParams(const TParams& aParams, TqmDynVariantArray& aValues);

} // namespace qm
