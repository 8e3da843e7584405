/*
 * Moves values between an argument list and a statement's parameters. FillParamsFromArray walks
 * both in step and hands each pair to StoreArg, which picks the setter by the argument's tag;
 * CollectOutputParams reads the other direction after execution. An error raised part way leaves
 * the parameters before it already changed.
 */
#include "client/qmdbConstArgs.h"

#include "client/dataset/DbConsts.h"
#include "client/dataset/Field.h"
#include "client/dataset/Params.h"
#include "platform/CodePages.h"
#include "platform/Format.h"

namespace qm
{

namespace
{

// A parameter without a name is reported by its zero-based index, so the third one reads
// '<UnnamedParam:2>'.
[[noreturn]] void InvalidValue(const TParam& aParam, int aIndex)
{
    const std::u16string name = aParam.Name().empty() ? Format(SqmUnnamedParam, {aIndex}) : aParam.Name();
    DatabaseErrorFmt(SqmInvalidParamValue, {name});
}

void StoreArg(TParam& aParam, int aIndex, const TqmConstArg& aArg)
{
    switch (aArg.Kind)
    {
    case TqmConstArg::cakInteger:
        aParam.SetAsInteger(int32_t(aArg.Integer));
        break;
    case TqmConstArg::cakBoolean:
        aParam.SetAsBoolean(aArg.Integer != 0);
        break;
    case TqmConstArg::cakAnsiString:
        aParam.SetAsString(AnsiToUnicode(aArg.Text8));
        break;
    case TqmConstArg::cakFloat:
        aParam.SetAsFloat(aArg.Float);
        break;
    case TqmConstArg::cakCurrency:
        // The integer is already scaled: 1.5 arrives here as 15000.
        aParam.SetAsCurrency(aArg.Integer);
        break;
    case TqmConstArg::cakPointer:
        if (aArg.Pointer) InvalidValue(aParam, aIndex);
        break;
    case TqmConstArg::cakParam:
        // The nil test has to precede the cast and dereference on the next line.
        if (!aArg.Pointer) throw EConvertError(u"Cannot assign a nil to a TParam");
        aParam.Assign(*static_cast<const TParam*>(aArg.Pointer));
        break;
    case TqmConstArg::cakField:
        if (!aArg.Pointer) throw EConvertError(u"Cannot assign a nil to a TParam");
        aParam.AssignField(*static_cast<const TField*>(aArg.Pointer));
        break;
    case TqmConstArg::cakWideString:
        aParam.SetDataType(ftWideString);
        aParam.SetValue(Variant(aArg.Text16));
        break;
    case TqmConstArg::cakInt64:
        aParam.SetDataType(ftLargeint);
        aParam.SetValue(Variant(aArg.Integer));
        break;
    case TqmConstArg::cakVariant:
        if (aArg.Value.IsEmpty())
            aParam.Clear();
        else
            aParam.SetValue(aArg.Value);
        break;
    default:
        InvalidValue(aParam, aIndex);
    }
}

} // namespace

// With parameters input, output, input and arguments 7 and 8, the 7 goes to index 0, index 1 is
// passed over and the 8 goes to index 2.
void FillParamsFromArray(TParams& aParams, std::span<const TqmConstArg> aArgs)
{
    int index = 0;
    for (const TqmConstArg& arg : aArgs)
    {
        // Past the last parameter the list's own index error is raised.
        while (aParams.Items(index)->ParamType() == ptOutput || aParams.Items(index)->ParamType() == ptResult)
            ++index;
        StoreArg(*aParams.Items(index), index, arg);
        ++index;
    }
}

// Clearing first lets a caller reuse one array. An input/output parameter appears here as well as
// taking an argument in FillParamsFromArray.
void CollectOutputParams(const TParams& aParams, TqmDynVariantArray& aValues)
{
    aValues.clear();
    for (const auto& param : aParams)
        if (param->ParamType() == ptOutput || param->ParamType() == ptInputOutput ||
            param->ParamType() == ptResult)
            aValues.push_back(param->Value());
}

} // namespace qm
