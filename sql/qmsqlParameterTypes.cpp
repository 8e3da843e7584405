/*
 * Works out a parameter's type from the value it holds, reading the type out of a typed envelope
 * when the bytes start with one.
 */
#include "sql/qmsqlParameterTypes.h"

#include "foundation/qmllStreams.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"

#include <cstring>

namespace qm
{

bool qmSqlIsTypedEnvelope(const std::vector<uint8_t>& aBytes)
{
    static constexpr char cMagic[] = "qmenv";
    // The name starts at offset 2, behind tag and length, hence at least 2 + 5 = 7 bytes; those
    // first two are not compared.
    return aBytes.size() >= 7 && std::memcmp(aBytes.data() + 2, cMagic, 5) == 0;
}

TqmFieldType qmSqlReadEnvelopeType(TqmReader& aReader)
{
    // The string is discarded; reading it moves aReader on to the field type.
    aReader.ReadString();
    const int32_t fieldType = aReader.ReadInteger();
    if (fieldType < 0 || fieldType >= qmFieldTypeCount)
        throw EReadError(Format(u"Invalid field type %d in a typed parameter", {fieldType}));
    return TqmFieldType(fieldType);
}

TqmFieldType qmSqlBlobParameterType(const Variant& aValue)
{
    if (aValue.IsEmptyOrNull()) return qmtBlob;
    if ((aValue.VarType() & varTypeMask) != varByte) return qmtShortString;
    std::vector<uint8_t> bytes = aValue.AsBytes();
    if (!qmSqlIsTypedEnvelope(bytes)) return qmtBlob;
    try
    {
        TqmStaticMemoryStream stream(bytes.data(), int64_t(bytes.size()));
        TqmReader reader(stream);
        return qmSqlReadEnvelopeType(reader);
    }
    catch (const Exception&)
    {
        // The marker raises the error when it reads the value.
        return qmtBlob;
    }
}

} // namespace qm
