#pragma once
// The type a statement parameter takes from its value. A BLOB value may carry a typed envelope (tag 6,
// length 5, "qmenv", the field type as a tagged integer, then for a short string the byte count as a
// tagged integer and the bytes): the parameter then takes the envelope's type, and the marker that
// reads it replaces the value by the short string. A prepared statement is bound for the types its
// parameters had; a value that brings another type has it prepared anew.

#include "dictionary/qmsdTypes.h"
#include "platform/Variant.h"

#include <cstdint>
#include <vector>

namespace qm
{

class TqmReader;

// True when aBytes begin as an envelope does.
bool qmSqlIsTypedEnvelope(const std::vector<uint8_t>& aBytes);
// Reads an envelope's magic and field type from aReader, placed at the start of the bytes; a type
// that is no field type raises EReadError.
TqmFieldType qmSqlReadEnvelopeType(TqmReader& aReader);
// The type of a BLOB parameter holding aValue: an envelope's (qmtBlob for one that cannot be read),
// qmtShortString for the text an envelope was replaced by, else qmtBlob.
TqmFieldType qmSqlBlobParameterType(const Variant& aValue);

// The type a parameter declared aDeclared takes with aValue.
inline TqmFieldType qmSqlParameterType(TqmFieldType aDeclared, const Variant& aValue)
{
    return aDeclared == qmtBlob ? qmSqlBlobParameterType(aValue) : aDeclared;
}

} // namespace qm
