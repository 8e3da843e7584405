/*
 * Converts parameters between the framework's form and the engine's. On the way out,
 * qmdbParamsToEngine picks an engine type for each parameter and ValueToEngine encodes its value;
 * on the way back, qmdbParamsFromEngine decodes the output kinds with the same code page. The two
 * lists are matched by position, so the parameters must not be added, removed or reordered between
 * the calls.
 */
#include "client/qmdbStatementParams.h"

#include "client/dataset/Params.h"
#include "client/qmdbConversion.h"
#include "client/qmdbResultCodes.h"
#include "dictionary/qmsdNativeVariantConverter.h"

namespace qm
{

namespace
{

constexpr uint16_t cParamCodePage = 65001;

bool IsOutputKind(TParamType aKind)
{
    return aKind == ptOutput || aKind == ptInputOutput || aKind == ptResult;
}

void ValueToEngine(const TParam& aParam, TqmSqlParamDesc& aEntry)
{
    // Cleared before the Null test, so empty data stands for Null; the way back reads it so too.
    aEntry.piData.clear();
    if (aParam.IsNull()) return;
    const Variant& value = aParam.Value();
    switch (aEntry.piDataType)
    {
    case qmtBlob:
    case qmtBlobGraphic:
        // An array variant already holds the bytes; other values are copied by the parameter
        // itself into a buffer of its data size.
        if (value.IsArray())
            aEntry.piData = value.AsBytes();
        else
        {
            aEntry.piData.resize(size_t(aParam.GetDataSize()));
            if (!aEntry.piData.empty()) aParam.GetData(aEntry.piData.data());
        }
        break;
    case qmtBCD:
        // A precision or scale of 0 counts as not given: precision 10 with scale 0 is converted as
        // 10 and 4.
        VariantToFieldBytes(qmtBCD, cParamCodePage, aParam.Precision() ? aParam.Precision() : 20,
                            aParam.NumericScale() ? aParam.NumericScale() : 4, value, aEntry.piData);
        break;
    case qmtFmtBCD:
        VariantToFieldBytes(qmtFmtBCD, cParamCodePage, aParam.Precision() ? aParam.Precision() : 64,
                            aParam.NumericScale() ? aParam.NumericScale() : 24, value, aEntry.piData);
        break;
    default:
        VariantToFieldBytes(aEntry.piDataType, cParamCodePage, 0, 0, value, aEntry.piData);
        break;
    }
}

} // namespace

int qmdbParamMapperSize(const TParam& aParam)
{
    switch (aParam.DataType())
    {
    case ftWideString:
    {
        // The mapper counts bytes with the terminator, as it does for a field definition; the bare
        // character count would give one character -1 units.
        const size_t characters = aParam.IsNull() ? 0 : aParam.AsString().size();
        // "ab" gives (2 + 1) * 2 = 6 bytes, Null gives 2.
        return int((characters + 1) * sizeof(char16_t));
    }
    case ftLargeint:
        return 8;
    case ftGuid:
        return 16;
    default:
        return aParam.GetDataSize();
    }
}

bool qmdbParamsToEngine(const TParams& aParams, TqmSqlParamList& aList)
{
    aList.clear();
    aList.resize(size_t(aParams.Count()));
    bool hasOutput = false;
    for (int i = 0; i < aParams.Count(); ++i)
    {
        const TParam& param = *aParams.Items(i);
        TqmSqlParamDesc& entry = aList[size_t(i)];
        entry.piParamName = param.Name();
        // The cast relies on both enumerations numbering the kinds alike.
        entry.piParamType = TqmParamType(param.ParamType());
        hasOutput = hasOutput || IsOutputKind(param.ParamType());
        uint32_t engineSize = 0;
        TqmBaseVclFieldMapper::MapParamTypeAndSizeToQumra(param.DataType(), qmdbParamMapperSize(param),
                                                          entry.piDataType, engineSize);
        ValueToEngine(param, entry);
    }
    return hasOutput;
}

uint32_t qmdbParamsFromEngine(TParams& aParams, const TqmSqlParamList& aList)
{
    // Count and kinds are checked for the whole list before a value is set, so a mismatch leaves
    // the parameters untouched.
    if (aList.size() != size_t(aParams.Count())) return qmdbInvalidParameter;
    for (int i = 0; i < aParams.Count(); ++i)
        if (uint8_t(aList[size_t(i)].piParamType) != uint8_t(aParams.Items(i)->ParamType()))
            return qmdbInvalidParameter;
    for (int i = 0; i < aParams.Count(); ++i)
    {
        TParam& param = *aParams.Items(i);
        const TqmSqlParamDesc& entry = aList[size_t(i)];
        if (!IsOutputKind(param.ParamType())) continue;
        Variant value = Variant::Null();
        if (!entry.piData.empty())
            VariantFromFieldBuffer(entry.piDataType, cParamCodePage, 0, 0, entry.piData.data(),
                                   int(entry.piData.size()), value);
        param.SetValue(value);
    }
    return 0;
}

} // namespace qm
