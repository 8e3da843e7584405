#pragma once
// The parameters of a statement dataset as the engine takes them: one TqmSqlParamDesc per framework
// parameter, in order, with its name, kind, the engine type chosen for its framework type and the
// value in the engine's field format (code page 65001; empty for Null). After an execution the
// values of the output kinds (output, input/output, result) come back the same way.

#include "server/qmsdServerEngine.h"

#include <cstdint>

namespace qm
{

class TParam;
class TParams;

// The framework size the type mapper is given for a parameter: a wide string's bytes with its
// terminator, 8 for ftLargeint, 16 for ftGuid, otherwise the parameter's data size.
int qmdbParamMapperSize(const TParam& aParam);

// The engine list for aParams; answers whether any parameter is of an output kind. A value the
// engine type cannot take raises the conversion's error.
bool qmdbParamsToEngine(const TParams& aParams, TqmSqlParamList& aList);

// Takes the output values of aList back into aParams. Answers 9986 when the list no longer matches
// the parameters (count or kinds), else 0.
uint32_t qmdbParamsFromEngine(TParams& aParams, const TqmSqlParamList& aList);

} // namespace qm
