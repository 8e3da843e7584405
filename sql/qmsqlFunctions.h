#pragma once
// The named built-in functions: arithmetic (ABS, CEILING, FLOOR, ROUND, BROUND, MOD, POWER, SQRT, EXP,
// LN, LOG, PI, RAND, trigonometry), characters and text (CHR, NCHR, ORD, LOWER, UPPER, TOSTRING,
// TOSTRINGLEN), the statement clock, the session user, trigger and error state, row counters, GUIDs,
// session options and a maintenance script. Each name is one shared function object registered with
// the catalogue of built-ins of the process-wide resolver hub; an alias is a separate object of the
// same kind.
//
// The functions are described by one table: name, signature (argument count and result type), the
// name their messages use, and the evaluation. Arguments are checked by their field types; NULL in
// gives NULL out unless the table says otherwise. Floating-point faults (the logarithm of zero, an
// overflow) raise the platform's floating-point errors, and integer results that do not fit raise the
// platform's overflow error: nothing wraps and no NaN becomes an integer.

#include "sql/qmsqlPSMFunctionBase.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qm
{

// The 50 names in registration order.
const std::vector<std::u16string>& SqlBuiltinFunctionNames();

// The SYS_REPARSEALL script: re-creates every stored procedure, function and trigger from its source
// and reports each one's success.
std::u16string SqlReparseAllScript();

// Registers the built-in functions with the process-wide hub; counted, so that only the first start
// registers and only the last stop frees the hub.
void qmStartSqlFunctions();
void qmStopSqlFunctions();

} // namespace qm
